#!/usr/bin/python3
"""The engine's speed figures in one run, beside their goals: ggml's kernel
table, the language-model pass beside its products alone, codec decoding, the
real-time factor of a 10-s synthesis on the engine's threads and on all
hardware threads, the first streamed samples of a 60-s text, peak memory, and
the fp32 PyTorch peer of the same shapes as a ratio.

    bench/ostrel_engine_report.py BUILD_DIR [--skip-torch]

BUILD_DIR is a Release build with the benchmarks (build/release). The machine
should be otherwise idle: the wall-clock figures are only as good as that.
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# Hosts load the engine through ostrel_loader.h, which has OpenMP's threads
# spin briefly and then sleep at barriers unless the environment names a
# policy; the benchmarks link the engine directly, so they are given the same
# environment.
BENCH_ENV = dict(os.environ)
if "OMP_WAIT_POLICY" not in BENCH_ENV:
    BENCH_ENV["OMP_WAIT_POLICY"] = "passive"
    BENCH_ENV.setdefault("GOMP_SPINCOUNT", "10000")


# The paths of the engine's kernels (ot::Kernels), as the benchmarks number
# them, and the OSTREL_KERNELS value that asks for each.
PATHS = (("avx512", 3, "avx512"), ("avx-vnni", 2, "avx2"), ("avx2", 1, "avx2"), ("ggml", 0, "ggml"))


def run_bench(exe, flt, kernels=None):
    env = dict(BENCH_ENV)
    if kernels:
        env["OSTREL_KERNELS"] = kernels
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=" + flt], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def found(results, prefix):
    """The result named so, None when missing or skipped (a path the CPU cannot run)."""
    for name, b in results.items():
        if name.startswith(prefix):
            return None if b.get("error_occurred") else b
    return None


def find(results, prefix):
    for name, b in results.items():
        if name.startswith(prefix):
            if b.get("error_occurred"):
                sys.exit("%s: %s" % (name, b.get("error_message")))
            return b
    sys.exit("no result for " + prefix)


def torch_peer(threads, seq, target, coretype=None):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    if coretype:  # OpenBLAS's kernels for that CPU (Haswell: AVX2 and FMA)
        env["OPENBLAS_CORETYPE"] = coretype
    # OpenBLAS starts a thread per core of its own unless told: with torch's
    # threads beside them the peer would be oversubscribed.
    env["OPENBLAS_NUM_THREADS"] = env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "ostrel_torch_fp32.py"), "--threads", str(threads),
                          "--seq", str(seq), "--target", str(target)], check=True, stdout=subprocess.PIPE, text=True,
                         env=env).stdout
    fig = {}
    for line in out.splitlines():
        if line.startswith("kernel"):
            fig["kernel_gops"] = float(line.split(",")[-1].split()[0])
        elif line.startswith("LM pass"):
            fig["pass_ms"] = float(line.split(":")[1].split()[0])
        elif line.startswith("codec decode"):
            fig["decode_ms"] = float(line.split(":")[1].split()[0])
        elif line.startswith("synthesis"):
            fig["synth_s"] = float(line.split(":")[1].split()[0])
        elif line.startswith("torch"):
            fig["what"] = line
    return fig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--skip-torch", action="store_true")
    a = ap.parse_args()
    graphs = os.path.join(a.build, "bench", "ostrel_graphs_bench")
    synth = os.path.join(a.build, "bench", "ostrel_synth_bench")
    t0 = time.time()
    load0 = os.getloadavg()[0]

    g = run_bench(graphs, "BM_Kernel|BM_UnitRate|BM_LMBatchedPass/300/1/|BM_CodecDecode")
    s = run_bench(synth, "BM_Synth10sBuffered|BM_Stream60sFirstSamples")
    # 10 s of speech on each other path the CPU runs, as OSTREL_KERNELS chooses it.
    default_path = next((n for n, k, _ in PATHS if found(g, "BM_LMBatchedPass/300/1/0/%d" % k)), "ggml")
    synth_paths = {}
    for name, k, value in PATHS:
        if name == "avx-vnni" or not found(g, "BM_LMBatchedPass/300/1/0/%d" % k):
            continue  # avx-vnni is what avx2 asks for where the CPU has it
        synth_paths[value] = run_bench(synth, "BM_Synth10sBuffered/0", value)

    print("Engine speed report (load average %.1f at the start, %.1f at the end, %.0f s; OMP_WAIT_POLICY=%s,"
          " GOMP_SPINCOUNT=%s)" % (load0, os.getloadavg()[0], time.time() - t0, BENCH_ENV["OMP_WAIT_POLICY"],
                                   BENCH_ENV.get("GOMP_SPINCOUNT", "default")))
    print("\nCPU kernels, one product [1024 x 3072] x [1024 x 600] (G op/s; ggml's, and the engine's panels):")
    print("  %-22s %10s %10s %14s" % ("type", "4 threads", "1 thread", "1 thread CPU"))
    rows = ["q8_0", "q4_0", "f16", "bf16", "bf16 panels, avx512"] + ["q8_0 panels, " + n for n, _, _ in PATHS[:3]]
    for t in rows:
        four = [b for n, b in g.items() if n.startswith("BM_Kernel/") and b.get("label", "").startswith(t + ", 4 ")]
        one = [b for n, b in g.items() if n.startswith("BM_Kernel/") and b.get("label", "").startswith(t + ", 1 ")]
        if not four and not one:
            print("  %-22s %10s" % (t, "(the CPU lacks its instructions)"))
            continue
        print("  %-22s %10.0f %10.0f %14.0f" % (t, four[0]["Gop_s"] if four else 0, one[0]["Gop_s"] if one else 0,
                                                one[0].get("Gop_s_cpu", 0) if one else 0))

    units = [found(g, "BM_UnitRate/%d" % kind) for kind in (0, 1)]
    if all(units):
        print("  ceiling of one thread (AVX2): 8-bit multiply-adds %.0f G op/s, F32 FMAs %.0f G op/s" %
              (units[0]["Gop_s"], units[1]["Gop_s"]))

    print("\nLanguage-model pass, B=2 S=300, on each path of the engine's kernels:")
    for name, k, _ in PATHS:
        q = found(g, "BM_LMBatchedPass/300/1/0/%d" % k)
        q1 = found(g, "BM_LMBatchedPass/300/1/1/%d" % k)
        if q and q1:
            print("  %-8s pass %5.0f ms (products alone %5.0f ms), one thread CPU %5.0f ms" %
                  (name, q["pass_ms"], q["products_ms"], q1["pass_cpu_ms"]))
    p = find(g, "BM_LMBatchedPass/300/1/0/%d" % dict((n, k) for n, k, _ in PATHS)[default_path])
    p1 = find(g, "BM_LMBatchedPass/300/1/1/%d" % dict((n, k) for n, k, _ in PATHS)[default_path])
    print("\nLanguage-model pass, B=2 S=300 (%s):" % p["label"])
    print("  default threads: pass %.0f ms, products alone %.0f ms, ratio %.2f (goal <= 1.3);"
          " weight products alone %.0f ms, ratio %.2f" %
          (p["pass_ms"], p["products_ms"], p["pass_over_products"], p["weight_products_ms"],
           p["pass_over_weight_products"]))
    print("  one thread, CPU time: pass %.0f ms, products alone %.0f ms, ratio %.2f;"
          " weight products alone %.0f ms, ratio %.2f" %
          (p1["pass_cpu_ms"], p1["products_cpu_ms"], p1["pass_over_products"], p1["weight_products_cpu_ms"],
           p1["pass_over_weight_products"]))
    print("  (products: the layers' weight products, the audio heads and the attention's scores and sums)")

    d = find(g, "BM_CodecDecode/250/0")
    d1 = find(g, "BM_CodecDecode/250/1")
    print("\nCodec decode of 10 s: %.0f ms on the default threads, %.0f ms CPU on one thread" %
          (d["decode_ms"], d1["decode_cpu_ms"]))

    b0 = find(s, "BM_Synth10sBuffered/0")
    ball = [b for n, b in s.items() if n.startswith("BM_Synth10sBuffered/") and not n.startswith("BM_Synth10sBuffered/0")]
    st = find(s, "BM_Stream60sFirstSamples")
    synth_s = b0["rtf"] * b0["audio_s"]
    print("\nSynthesis of 10 s (real-size model, random weights, 32 steps, guidance):")
    print("  %s: %.1f s, real-time factor %.2f (goal <= 2.5)" % (b0["label"], synth_s, b0["rtf"]))
    for b in ball:
        print("  %s: %.1f s, real-time factor %.2f" % (b["label"], b["rtf"] * b["audio_s"], b["rtf"]))
    for value, r in synth_paths.items():
        b = found(r, "BM_Synth10sBuffered/0")
        if b:
            print("  OSTREL_KERNELS=%s: %.1f s, real-time factor %.2f" % (value, b["rtf"] * b["audio_s"], b["rtf"]))
    print("  first streamed samples of a 60-s text: %.1f s (%s)" % (st["first_audio_s"], st["label"]))
    peak = max(b0["peak_rss_MB"], st["peak_rss_MB"], *[b["peak_rss_MB"] for b in ball])
    print("  peak resident memory: %.0f MB (goal <= %.0f MB, 1.5 x 1.25 GB)" % (peak, 1.5 * 1250))

    if a.skip_torch:
        return
    threads = max(1, (os.cpu_count() or 2) // 2)
    tp = torch_peer(threads, 360, 250)
    print("\nfp32 peer, %s" % tp.get("what", "torch"))
    print("  kernel %.0f G op/s; pass rows 360 + 250: %.0f ms; decode %.0f ms; synthesis of 10 s projected %.1f s" %
          (tp["kernel_gops"], tp["pass_ms"], tp["decode_ms"], tp["synth_s"]))
    print("  engine faster by %.2fx on the synthesis (goal >= 4), decode %.2fx" %
          (tp["synth_s"] / synth_s, tp["decode_ms"] / d["decode_ms"]))
    # The language-model pass of each path beside the peer on the same rows
    # (300 + 150), the peer also on OpenBLAS's AVX2 kernels.
    for coretype in (None, "Haswell"):
        tq = torch_peer(threads, 300, 150, coretype)
        print("\nfp32 peer%s, pass rows 300 + 150: %.0f ms" %
              (" (OPENBLAS_CORETYPE=%s)" % coretype if coretype else "", tq["pass_ms"]))
        for name, k, _ in PATHS:
            q = found(g, "BM_LMBatchedPass/300/1/0/%d" % k)
            if q:
                print("  %-8s engine faster by %.2fx" % (name, tq["pass_ms"] / q["pass_ms"]))


if __name__ == "__main__":
    main()
