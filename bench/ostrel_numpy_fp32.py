#!/usr/bin/python3
"""The engine's two heavy stages in plain NumPy float32, at the real shapes,
for comparison with ostrel_synth_bench:

- one generation step: a batched language-model pass (2 items of S positions,
  28 Qwen3-style layers, H 1024, 16 query / 8 key-value heads of 128, FFN 3072,
  audio heads 8 x 1025);
- codec decoding of T frames (RVQ, fc2, the DAC-style decoder, 960 samples per
  frame).

Weights are random; only the shapes matter for time. The layer's weights are
shared by all layers (time does not depend on their values; memory would).
`--layers N` times N layers and scales the pass to 28.

    ostrel_numpy_fp32.py [--seq 300] [--frames 250] [--steps 32] [--layers 4]

Prints the times and the projected time of a whole synthesis (steps passes plus
one decode) as a real-time factor.
"""
import argparse
import time

import numpy as np

RNG = np.random.default_rng(0)
F = np.float32


def w(*shape, fan_in=None):
    fan = fan_in if fan_in else shape[-1]
    return (RNG.standard_normal(shape, dtype=F) * F(0.5 / np.sqrt(fan))).astype(F)


def rms_norm(x, g, eps=F(1e-6)):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * g


def rope(x, pos, base=1e6):
    d = x.shape[-1]
    half = d // 2
    inv = (base ** (-np.arange(half, dtype=F) * 2.0 / d)).astype(F)
    ang = pos[:, None].astype(F) * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * c - x2 * s, x2 * c + x1 * s], axis=-1)


def lm_layer(x, L, S):
    """x [S, H] for one item."""
    Nh, Nkv, D = 16, 8, 128
    h = rms_norm(x, L["n1"])
    q = (h @ L["q"]).reshape(S, Nh, D)
    k = (h @ L["k"]).reshape(S, Nkv, D)
    v = (h @ L["v"]).reshape(S, Nkv, D)
    pos = np.arange(S)
    q = rope(rms_norm(q, L["qn"]), pos)
    k = rope(rms_norm(k, L["kn"]), pos)
    qh = q.transpose(1, 0, 2)  # [Nh, S, D]
    kh = np.repeat(k.transpose(1, 0, 2), Nh // Nkv, axis=0)
    vh = np.repeat(v.transpose(1, 0, 2), Nh // Nkv, axis=0)
    sc = qh @ kh.transpose(0, 2, 1) * F(1.0 / np.sqrt(D))
    sc -= sc.max(axis=-1, keepdims=True)
    np.exp(sc, out=sc)
    sc /= sc.sum(axis=-1, keepdims=True)
    o = (sc @ vh).transpose(1, 0, 2).reshape(S, Nh * D) @ L["o"]
    x = x + o
    h = rms_norm(x, L["n2"])
    g = h @ L["gate"]
    u = h @ L["up"]
    return x + ((g / (F(1) + np.exp(-g))) * u) @ L["down"]


def lm_pass(S, layers):
    H, FF, K, V = 1024, 3072, 8, 1025
    L = {
        "n1": np.ones(H, F), "n2": np.ones(H, F), "qn": np.ones(128, F), "kn": np.ones(128, F),
        "q": w(H, 2048, fan_in=H), "k": w(H, 1024, fan_in=H), "v": w(H, 1024, fan_in=H), "o": w(2048, H, fan_in=2048),
        "gate": w(H, FF, fan_in=H), "up": w(H, FF, fan_in=H), "down": w(FF, H, fan_in=FF),
    }
    heads = w(H, K * V, fan_in=H)
    emb = w(K * V, H, fan_in=1)
    t0 = time.perf_counter()
    for _ in range(2):  # conditional and unconditional items
        ids = RNG.integers(0, V, size=(K, S)) + np.arange(K)[:, None] * V
        x = emb[ids].sum(axis=0)
        for _ in range(layers):
            x = lm_layer(x, L, S)
        _ = rms_norm(x, np.ones(H, F)) @ heads
    return time.perf_counter() - t0


def conv1d(x, wt, b, stride=1, pad=0, dil=1):
    """x [C, L], wt [OC, C, K] -> [OC, L']."""
    C, Ln = x.shape
    OC, _, K = wt.shape
    xp = np.pad(x, ((0, 0), (pad, pad)))
    span = dil * (K - 1) + 1
    win = np.lib.stride_tricks.sliding_window_view(xp, span, axis=1)[:, ::stride, ::dil]  # [C, L', K]
    cols = win.transpose(0, 2, 1).reshape(C * K, -1)
    return wt.reshape(OC, C * K) @ cols + b[:, None]


def snake(x, a):
    return x + (F(1) / (a + F(1e-9)))[:, None] * np.sin(a[:, None] * x) ** 2


BLOCKS = [(1024, 512, 8), (512, 256, 5), (256, 128, 4), (128, 64, 2), (64, 32, 3)]


def codec_weights():
    P = {"rvq": [(w(1024, 8), w(8, 1024, fan_in=8)) for _ in range(8)], "fc2": w(1024, 256, fan_in=1024),
         "conv1": w(1024, 256, 7, fan_in=7 * 256), "conv2": w(1, 32, 7, fan_in=7 * 32), "blocks": []}
    for cin, cout, s in BLOCKS:
        units = [(w(cout, cout, 7, fan_in=7 * cout), w(cout, cout, 1, fan_in=cout)) for _ in range(3)]
        P["blocks"].append((w(cout * 2 * s, cin, fan_in=cin), units))
    return P


def res_unit(x, C, d, w1, w2):
    y = snake(x, np.ones(C, F))
    y = conv1d(y, w1, np.zeros(C, F), 1, 3 * d, d)
    y = snake(y, np.ones(C, F))
    y = conv1d(y, w2, np.zeros(C, F))
    return x + y


def decode(T):
    P = codec_weights()
    codes = RNG.integers(0, 1024, size=(8, T))
    t0 = time.perf_counter()
    acc = np.zeros((T, 1024), F)
    for q, (emb, proj) in enumerate(P["rvq"]):
        acc += emb[codes[q]] @ proj
    x = (acc @ P["fc2"]).T.copy()
    x = conv1d(x, P["conv1"], np.zeros(1024, F), 1, 3)
    for (cin, cout, s), (wt, units) in zip(BLOCKS, P["blocks"]):
        y = snake(x, np.ones(cin, F))
        K, p = 2 * s, (s + 1) // 2
        Ln = y.shape[1]
        cols = (wt @ y).reshape(cout, K, Ln)
        full = np.zeros((cout, (Ln - 1) * s + K), F)
        for k in range(K):
            full[:, k:k + (Ln - 1) * s + 1:s] += cols[:, k, :]
        x = full[:, p:p + (Ln - 1) * s + K - 2 * p]
        if s % 2:
            x = np.concatenate([x, np.zeros((cout, s % 2), F)], axis=1)
        for d, (w1, w2) in zip((1, 3, 9), units):
            x = res_unit(x, cout, d, w1, w2)
    x = snake(x, np.ones(32, F))
    audio = conv1d(x, P["conv2"], np.zeros(1, F), 1, 3)
    assert audio.shape[1] == 960 * T, audio.shape
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seq", type=int, default=300)
    ap.add_argument("--frames", type=int, default=250)
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--layers", type=int, default=4)
    a = ap.parse_args()
    timed = lm_pass(a.seq, a.layers)
    per_pass = timed * 28 / a.layers
    dec = decode(a.frames)
    total = a.steps * per_pass + dec
    audio = a.frames / 25.0
    print("numpy %s, float32" % np.__version__)
    print("LM pass B=2 S=%d: %.2f s (%d of 28 layers timed: %.2f s)" % (a.seq, per_pass, a.layers, timed))
    print("codec decode T=%d (%.1f s of audio): %.2f s" % (a.frames, audio, dec))
    print("synthesis of %.1f s (%d steps + decode): %.1f s, rtf %.2f" % (audio, a.steps, total, total / audio))


if __name__ == "__main__":
    main()
