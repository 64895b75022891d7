#!/usr/bin/env python3
"""Builds desktop/data/models/manifest.json from the catalogue tables below and file_facts.tsv.

  gen_manifest.py            write the manifest
  gen_manifest.py --check    fail when the committed manifest differs from what would be written
  gen_manifest.py --scan DIR add facts (size, SHA-256) for every listed file found under
                             DIR/<remoteDir>/<path> to file_facts.tsv

Sizes and digests are never made up: a file without a fact gets size 0 and an
empty digest.
"""
import hashlib
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
OUT = os.path.join(ROOT, "desktop", "data", "models", "manifest.json")
FACTS = os.path.join(HERE, "file_facts.tsv")

QWEN_LANGS = ["zh", "en", "ja", "ko", "de", "fr", "ru", "pt", "es", "it"]
FEATURES = ["speech", "fine_tuning", "design", "clone"]

SPEAKERS = [
    ("Vivian", "Bright, slightly edgy young female voice.", "Chinese", "", "finetune-presets/01_Vivian.mp3"),
    ("Serena", "Warm, gentle young female voice.", "Chinese", "", "finetune-presets/02_Serena.mp3"),
    ("Uncle_Fu", "Seasoned male voice with a low, mellow timbre.", "Chinese", "", "finetune-presets/03_Uncle_Fu.mp3"),
    ("Dylan", "Youthful Beijing male voice with a clear, natural timbre.", "Chinese", "Beijing", "finetune-presets/04_Dylan.mp3"),
    ("Eric", "Lively Chengdu male voice with a slightly husky brightness.", "Chinese", "Sichuan", "finetune-presets/05_Eric.mp3"),
    ("Ryan", "Dynamic male voice with strong rhythmic drive.", "English", "", "finetune-presets/06_Ryan.mp3"),
    ("Aiden", "Sunny American male voice with a clear midrange.", "English", "", "finetune-presets/07_Aiden.mp3"),
    ("Ono_Anna", "Playful Japanese female voice with a light, nimble timbre.", "Japanese", "", "finetune-presets/08_Ono_Anna.mp3"),
    ("Sohee", "Warm Korean female voice with rich emotion.", "Korean", "", "finetune-presets/09_Sohee.mp3"),
]

CLASSES = ["apple_m1", "apple_m2", "apple_m3", "apple_m4", "nvidia_high", "nvidia_mid", "nvidia_low",
           "cpu_fast", "cpu_mid", "cpu_slow"]
# device class -> 0.6B lite/standard/hq, 1.7B lite/standard/hq, kokoro standard, ostrel standard
RTF = {
    "apple_m1": [0.55, 0.6, 0.8, 1.2, 1.5, 2.0, 0.32, 0.9],
    "apple_m2": [0.4, 0.45, 0.6, 0.8, 1.0, 1.3, 0.25, 0.7],
    "apple_m3": [0.3, 0.35, 0.5, 0.6, 0.8, 1.0, 0.2, 0.55],
    "apple_m4": [0.25, 0.3, 0.4, 0.5, 0.6, 0.8, 0.17, 0.45],
    "nvidia_high": [0.15, 0.2, 0.3, 0.3, 0.4, 0.6, 0.07, 0.3],
    "nvidia_mid": [0.3, 0.35, 0.45, 0.6, 0.8, 1.0, 0.12, 0.55],
    "nvidia_low": [0.4, 0.45, 0.6, 0.8, 1.0, 1.3, 0.15, 0.7],
    "cpu_fast": [1.5, 1.8, 2.5, 3.0, 3.5, 5.0, 0.6, 3.21],
    "cpu_mid": [2.0, 2.3, 3.5, 4.0, 5.0, 7.0, 0.77, 4.58],
    "cpu_slow": [2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 1.0, 5.5],
}

QWEN_TIERS = [
    ("lite", "Lite", "Quantized GGUF + int8 ONNX, smallest footprint", {"0.6b": "~2 GB", "1.7b": "~4 GB"}),
    ("standard", "Standard", "Quantized GGUF + fp16 ONNX, recommended", {"0.6b": "~2.5 GB", "1.7b": "~5 GB"}),
    ("hq", "HQ", "Full precision GGUF (f16) + fp16 ONNX, best quality", {"0.6b": "~3.5 GB", "1.7b": "~7 GB"}),
]

QWEN_VARIANTS = {
    "0.6b": [("base", "model-base-small", "qwen3-tts-0.6b-base"), ("custom", "model-custom-small", "qwen3-tts-0.6b-custom")],
    "1.7b": [("base", "model-base", "qwen3-tts-1.7b-base"), ("custom", "model-custom", "qwen3-tts-1.7b-custom"),
             ("design", "model-design", "qwen3-tts-1.7b-design")],
}

PACKS = [
    # id, label, description, path on every mirror, size, probe
    ("extern", "Extended Voice Pack", "217 additional voices across 17 languages", "voices/data_extern_v3.zip", 48233311,
     {"subdir": "voices/data", "files": ["local_tts_voice_list.json"]}),
    ("ostrel", "Ostrel Voice Pack", "159 voices across 19 languages", "voices/data_ostrel.zip", 8233353,
     {"subdir": "voices/data_ostrel", "files": ["ostrel_tts_voice_list.json"]}),
    ("qwen3-asr", "Qwen3-ASR Model", "Qwen3-ASR 0.6B int8 for voice clone verification (52 languages)",
     "qwen3-asr/qwen3-asr.zip", 843329199,
     {"subdir": "qwen3-asr", "files": ["encoder.int8.onnx", "decoder.int8.onnx", "conv_frontend.onnx",
                                       "tokenizer/merges.txt", "tokenizer/tokenizer_config.json", "tokenizer/vocab.json"]}),
    ("kokoro-dict-zh", "Chinese Dictionary", "jieba + pypinyin for Chinese G2P", "kokoro/kokoro-dict-zh.zip", 2683361, None),
    ("kokoro-dict-ja", "Japanese Dictionary", "fugashi + UniDic for Japanese G2P", "kokoro/kokoro-dict-ja.zip", 526417552, None),
]
MIRRORS = ["huggingface", "modelscope"]


def qwen_files(size, tier, variant):
    lite, hq = tier == "lite", tier == "hq"
    files = [
        "qwen3_tts_talker.f16.gguf" if hq else "qwen3_tts_talker.q5_k.gguf",
        "qwen3_tts_predictor.f16.gguf" if hq else "qwen3_tts_predictor.q8_0.gguf",
        "qwen3_tts_decoder.int8.onnx" if lite else "qwen3_tts_decoder.fp16.onnx",
        "qwen3_tts_codec_encoder.int8.onnx" if lite else "qwen3_tts_codec_encoder.fp16.onnx",
    ]
    if variant == "base":
        files.append("qwen3_tts_speaker_encoder.int8.onnx" if lite else "qwen3_tts_speaker_encoder.fp16.onnx")
    files.append("tokenizer.json")
    files.append("embeddings/text_embedding_projected.npy")
    files += ["embeddings/codec_embedding_%d.npy" % i for i in range(16)]
    if size == "1.7b":
        files += ["embeddings/proj_bias.npy", "embeddings/proj_weight.npy"]
        top = sorted((f for f in files if not f.startswith("embeddings/")), key=lambda s: s.encode())
        emb = sorted((f for f in files if f.startswith("embeddings/")), key=lambda s: s.encode())
        files = top + emb
    return files


def read_facts():
    facts = {}
    with open(FACTS, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 3:
                sys.exit("%s:%d: expected key, size and sha256" % (FACTS, n))
            key, size, sha = parts
            if not re.fullmatch(r"[0-9a-f]{64}", sha):
                sys.exit("%s:%d: sha256 must be 64 lowercase hex digits" % (FACTS, n))
            if not size.isdigit() or int(size) <= 0:
                sys.exit("%s:%d: size must be a positive integer" % (FACTS, n))
            if key in facts:
                sys.exit("%s:%d: duplicate key %s" % (FACTS, n, key))
            facts[key] = (int(size), sha)
    return facts


def file_entry(facts, remote_dir, path):
    size, sha = facts.get(remote_dir + "/" + path, (0, ""))
    return {"path": path, "size": size, "sha256": sha}


def rtf_map(col_by_tier):
    return {cls: {tier: RTF[cls][col] for tier, col in col_by_tier} for cls in CLASSES}


def features(on):
    return {f: f in on for f in FEATURES}


def speakers():
    out = []
    for sid, desc, lang, dialect, sample in SPEAKERS:
        s = {"id": sid, "description": desc, "nativeLang": lang}
        if dialect:
            s["dialect"] = dialect
        s["previewSample"] = sample
        s["hasPreview"] = False
        s["previewExists"] = False
        out.append(s)
    return out


def qwen_model(size, facts):
    variants = QWEN_VARIANTS[size]
    tiers = {}
    for name, label, desc, mem in QWEN_TIERS:
        tiers[name] = {
            "label": label, "description": desc, "memoryRequired": mem[size],
            "variantFiles": {v: [file_entry(facts, remote, p) for p in qwen_files(size, name, v)]
                             for v, remote, _ in variants},
        }
    base_col = 0 if size == "0.6b" else 3
    return {
        "label": "QWen3-TTS 0.6B" if size == "0.6b" else "QWen3-TTS 1.7B",
        "description": ("Good, Use less VRAM and Spaces, CPU can run" if size == "0.6b"
                        else "Very Good, Use More VRAM and Spaces, GPU is better"),
        "languages": QWEN_LANGS,
        "speakers": speakers(),
        "features": features({"speech", "fine_tuning", "clone"} | ({"design"} if size == "1.7b" else set())),
        "requires": ["extern", "qwen3-asr"],
        "options": [],
        "variants": {v: {"remoteDir": remote, "localDir": local} for v, remote, local in variants},
        "tiers": tiers,
        "rtfEstimates": rtf_map([("lite", base_col), ("standard", base_col + 1), ("hq", base_col + 2)]),
    }


def single_model(label, desc, langs, feats, requires, options, remote_local, tier_desc, mem, files, rtf_col, facts):
    remote, local = remote_local
    return {
        "label": label, "description": desc, "languages": langs, "speakers": [],
        "features": features(feats), "requires": requires, "options": options,
        "variants": {"base": {"remoteDir": remote, "localDir": local}},
        "tiers": {"standard": {"label": "Standard", "description": tier_desc, "memoryRequired": mem,
                               "variantFiles": {"base": [file_entry(facts, remote, p) for p in files]}}},
        "rtfEstimates": rtf_map([("standard", rtf_col)]),
    }


def build(facts):
    models = {
        "qwen3-tts-0.6b": qwen_model("0.6b", facts),
        "qwen3-tts-1.7b": qwen_model("1.7b", facts),
        "kokoro-82M": single_model(
            "Kokoro-82M", "Lightweight open-source TTS model, 8 languages, CPU-friendly.",
            ["en", "zh", "ja", "fr", "es", "hi", "it", "pt"], {"speech"}, [], ["kokoro-dict-zh", "kokoro-dict-ja"],
            ("kokoro", "kokoro"), "Standard quality", "~0.5 GB", ["kokoro-v1.0.onnx", "voices-v1.0.bin"], 6, facts),
        "ostrel": single_model(
            "Ostrel", "Multilingual zero-shot TTS, 646 languages, voice design and voice cloning.",
            ["en", "fr", "de", "pt", "es", "it", "nl", "ru", "zh", "ja", "ko", "hi", "pl", "sv", "da", "nb", "tr", "id"],
            {"speech", "design", "clone"}, ["ostrel", "qwen3-asr"], [], ("ostrel", "ostrel"),
            "Q8_0 base LM + Q8_0 audio tokenizer, recommended", "~1 GB",
            ["ostrel-base-Q8_0.gguf", "ostrel-tokenizer-Q8_0.gguf"], 7, facts),
    }
    packs = {}
    for pid, label, desc, path, size, probe in PACKS:
        fact = facts.get("pack:" + pid)
        if fact and fact[0] != size:
            sys.exit("pack %s: fact size %d differs from the catalogue's %d" % (pid, fact[0], size))
        packs[pid] = {"label": label, "description": desc, "remoteFile": "",
                      "remoteFiles": {m: path for m in MIRRORS}, "size": size,
                      "sha256": fact[1] if fact else "", "installedProbe": probe}
    # The mirrors' base URLs are settings of the download code, not catalogue data.
    return {"version": "2.0.0", "mirrors": {m: "" for m in MIRRORS}, "defaultMirror": "huggingface",
            "models": models, "voicePacks": packs}


def validate(man):
    seen = {}  # (model, variant, path) -> (size, sha) across tiers
    by_path = {}  # path -> set of (size, sha) for files the catalogue shares between lists
    for mid, m in man["models"].items():
        for v in m["variants"].values():
            if ".." in v["localDir"].split("/") or v["localDir"].startswith("/"):
                sys.exit("%s: localDir %r leaves the download folder" % (mid, v["localDir"]))
        for tname, t in m["tiers"].items():
            for vname, files in t["variantFiles"].items():
                if vname not in m["variants"]:
                    sys.exit("%s/%s: variant %s not declared" % (mid, tname, vname))
                for f in files:
                    key = (mid, vname, f["path"])
                    fact = (f["size"], f["sha256"])
                    if key in seen and seen[key] != fact:
                        sys.exit("%s/%s/%s: tiers disagree" % key)
                    seen[key] = fact
                    shared = f["path"] == "tokenizer.json" or "_decoder." in f["path"] or "_codec_encoder." in f["path"]
                    if mid.startswith("qwen3-tts") and shared and f["sha256"]:
                        by_path.setdefault(f["path"], set()).add(fact)
    for path, facts in by_path.items():
        if len(facts) > 1:
            sys.exit("%s: shared file has differing facts" % path)


def render(man):
    return json.dumps(man, indent=2, ensure_ascii=False) + "\n"


def scan(folder):
    facts = read_facts()
    man = build(facts)
    added = []
    for m in man["models"].values():
        for t in m["tiers"].values():
            for vname, files in t["variantFiles"].items():
                remote = m["variants"][vname]["remoteDir"]
                for f in files:
                    key = remote + "/" + f["path"]
                    src = os.path.join(folder, remote, f["path"])
                    if key in facts or not os.path.isfile(src):
                        continue
                    h = hashlib.sha256()
                    with open(src, "rb") as fh:
                        for chunk in iter(lambda: fh.read(1 << 20), b""):
                            h.update(chunk)
                    facts[key] = (os.path.getsize(src), h.hexdigest())
                    added.append("%s\t%d\t%s\n" % (key, facts[key][0], facts[key][1]))
    with open(FACTS, "a", encoding="utf-8") as f:
        f.writelines(added)
    print("added %d fact(s)" % len(added))


def main(argv):
    if len(argv) == 3 and argv[1] == "--scan":
        scan(argv[2])
        return 0
    man = build(read_facts())
    validate(man)
    text = render(man)
    if len(argv) == 2 and argv[1] == "--check":
        try:
            with open(OUT, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            print("desktop/data/models/manifest.json is out of date; run scripts/manifest/gen_manifest.py")
            return 1
        return 0
    if len(argv) != 1:
        print(__doc__)
        return 2
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    tmp = OUT + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, OUT)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
