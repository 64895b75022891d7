#!/usr/bin/python3
"""The fp32 peer of the engine's benchmarks: PyTorch (Debian's python3-torch,
OpenBLAS as its BLAS) on the same shapes, random weights.

- the kernel: one product [1024 x 3072] x [1024 x 600];
- one generation step: the language-model pass over the rows the engine
  computes (the conditional item's S rows, the unconditional item's T rows),
  28 Qwen3-style layers, H 1024, 16 query / 8 key-value heads of 128, FFN
  3072, audio heads 8 x 1025 on the T read rows of each item;
- codec decoding of T frames (RVQ, fc2, the DAC-style decoder);
- a 10-s synthesis projected as 32 passes plus one decode.

Setup for this benchmark only (not needed by the build or the tests):
    apt-get install python3-torch libopenblas0-pthread
Run without the OpenBLAS overrides of the environment, OpenBLAS on as many
threads as torch (else it starts one per core beside torch's own):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=4 /usr/bin/python3 \
        bench/ostrel_torch_fp32.py --threads 4
"""
import argparse
import statistics
import time

import torch
import torch.nn.functional as Fn

torch.manual_seed(0)
F32 = torch.float32


def w(*shape):
    return torch.randn(*shape, dtype=F32) * (0.5 / shape[0] ** 0.5)


CPU_TIMES = {}


def median_s(fn, reps, name=None):
    """Median wall time; the median process CPU time goes to CPU_TIMES[name]
    (with one thread a measure that a busy machine does not inflate)."""
    fn()  # warm-up
    times, cpu = [], []
    for _ in range(reps):
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    if name:
        CPU_TIMES[name] = statistics.median(cpu)
    return statistics.median(times)


def rms_norm(x, eps=1e-6):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps)


def rope(x, pos, base=1e6):
    d = x.shape[-1]
    half = d // 2
    inv = base ** (-torch.arange(half, dtype=F32) * 2.0 / d)
    ang = pos[:, None].to(F32) * inv[None, :]
    c, s = ang.cos()[:, None, :], ang.sin()[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


class Layer:
    def __init__(self):
        H, FF = 1024, 3072
        self.qkv, self.o = w(H, 4096), w(2048, H)
        self.gate_up, self.down = w(H, 2 * FF), w(FF, H)


def layer(x, L):
    S = x.shape[0]
    Nh, Nkv, D = 16, 8, 128
    h = rms_norm(x)
    p = h @ L.qkv
    q, k, v = p[:, :2048].reshape(S, Nh, D), p[:, 2048:3072].reshape(S, Nkv, D), p[:, 3072:].reshape(S, Nkv, D)
    pos = torch.arange(S)
    q, k = rope(rms_norm(q), pos), rope(rms_norm(k), pos)
    k = k.repeat_interleave(Nh // Nkv, dim=1)
    v = v.repeat_interleave(Nh // Nkv, dim=1)
    sc = torch.softmax(torch.einsum("snd,tnd->nst", q, k) * (D ** -0.5), dim=-1)
    a = torch.einsum("nst,tnd->snd", sc, v).reshape(S, Nh * D)
    x = x + a @ L.o
    g, u = (rms_norm(x) @ L.gate_up).chunk(2, dim=-1)
    return x + (Fn.silu(g) * u) @ L.down


def lm_pass(rows, T, layers, heads):
    for S in rows:
        x = torch.randn(S, 1024, dtype=F32)
        for L in layers:
            x = layer(x, L)
        _ = rms_norm(x[-T:]) @ heads


BLOCKS = [(1024, 512, 8), (512, 256, 5), (256, 128, 4), (128, 64, 2), (64, 32, 3)]


def snake(x, a):
    return x + (1.0 / (a + 1e-9))[None, :, None] * torch.sin(a[None, :, None] * x) ** 2


def decode(T, P):
    codes = torch.randint(0, 1024, (8, T))
    acc = torch.zeros(T, 1024)
    for q, (emb, proj) in enumerate(P["rvq"]):
        acc += emb[codes[q]] @ proj
    x = (acc @ P["fc2"]).T[None]
    x = Fn.conv1d(x, P["conv1"], padding=3)
    for (cin, cout, s), (wt, units) in zip(BLOCKS, P["blocks"]):
        x = snake(x, torch.ones(cin))
        p = (s + 1) // 2
        x = Fn.conv_transpose1d(x, wt, stride=s, padding=p, output_padding=s % 2)
        for d, (w1, w2) in zip((1, 3, 9), units):
            y = snake(x, torch.ones(cout))
            y = Fn.conv1d(y, w1, padding=3 * d, dilation=d)
            y = snake(y, torch.ones(cout))
            x = x + Fn.conv1d(y, w2)
    x = snake(x, torch.ones(32))
    audio = Fn.conv1d(x, P["conv2"], padding=3)
    assert audio.shape[-1] == 960 * T, audio.shape


def codec_weights():
    P = {"rvq": [(w(1024, 8), w(8, 1024)) for _ in range(8)], "fc2": w(1024, 256),
         "conv1": w(1024, 256, 7), "conv2": w(1, 32, 7), "blocks": []}
    for cin, cout, s in BLOCKS:
        units = [(w(cout, cout, 7), w(cout, cout, 1)) for _ in range(3)]
        P["blocks"].append((w(cin, cout, 2 * s), units))
    return P


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seq", type=int, default=300, help="rows of the conditional item")
    ap.add_argument("--target", type=int, default=250, help="frames T (rows of the unconditional item)")
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--kernel-only", action="store_true", help="only the kernel product")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    with torch.inference_mode():
        A, B = w(600, 1024), w(1024, 3072)
        k = median_s(lambda: A @ B, 15, "kernel")
        if a.kernel_only:
            print("kernel [1024x3072]x[1024x600], %d threads: wall %.1f ms (%.0f G op/s), CPU %.1f ms (%.0f G op/s)" % (
                a.threads, k * 1e3, 2 * 1024 * 3072 * 600 / k / 1e9, CPU_TIMES["kernel"] * 1e3,
                2 * 1024 * 3072 * 600 / CPU_TIMES["kernel"] / 1e9))
            return
        layers = [Layer() for _ in range(28)]
        heads = w(1024, 8 * 1025)
        p = median_s(lambda: lm_pass([a.seq, a.target], a.target, layers, heads), 3, "pass")
        P = codec_weights()
        d = median_s(lambda: decode(a.target, P), 3, "decode")
    audio = a.target / 25.0
    total = a.steps * p + d
    print("torch %s fp32, %d threads, BLAS: %s" % (torch.__version__, a.threads,
                                                   "OpenBLAS" if "openblas" in torch.__config__.show().lower() else "see torch.__config__"))
    print("kernel [1024x3072]x[1024x600]: %.1f ms, %.0f G op/s" % (k * 1e3, 2 * 1024 * 3072 * 600 / k / 1e9))
    print("LM pass rows %d + %d: %.0f ms" % (a.seq, a.target, p * 1e3))
    print("codec decode T=%d: %.0f ms" % (a.target, d * 1e3))
    print("synthesis of %.0f s (%d passes + decode): %.1f s, rtf %.2f" % (audio, a.steps, total, total / audio))
    if a.threads == 1:
        print("CPU time: kernel %.1f ms (%.0f G op/s), pass %.0f ms, decode %.0f ms" % (
            CPU_TIMES["kernel"] * 1e3, 2 * 1024 * 3072 * 600 / CPU_TIMES["kernel"] / 1e9, CPU_TIMES["pass"] * 1e3,
            CPU_TIMES["decode"] * 1e3))


if __name__ == "__main__":
    main()
