"""Independent NumPy model of the engine's codec and language model.

Reads the same GGUF files as the engine, recomputes every stage the engine
dumps and compares them by relative L2 error. The engine computes convolution
and F16 matrix products on half-precision inputs, so the reference rounds the
same inputs the same way.

    ostrel_ref.py decode CODEC DIR TOL   codes.bin -> compares gen_*.raw and audio.raw
    ostrel_ref.py encode CODEC DIR TOL   audio.raw -> compares dumps and codes.bin
    ostrel_ref.py lm MODEL DIR TOL NAME  ids.bin, amask.bin[, attn.bin] -> compares dumps and logits.raw
Exit status 0 when every stage is within TOL.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_reader import BF16, F16, F32, GGUF, Q8_0  # noqa: E402

# ---------------------------------------------------------------- rounding


def f16(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)


def bf16(x):
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) << 16
    return u.astype(np.uint32).view(np.float32)


def q8(x):
    """Round rows (last axis, blocks of 32) the way Q8_0 quantises the input of a product."""
    x = np.asarray(x, dtype=np.float32)
    shp = x.shape
    b = x.reshape(-1, 32)
    amax = np.abs(b).max(axis=1, keepdims=True)
    d = amax / 127.0
    with np.errstate(divide="ignore", invalid="ignore"):
        idv = np.where(d > 0, 1.0 / d, 0.0).astype(np.float32)
    q = np.round(b * idv)
    return (q * f16(d)).reshape(shp).astype(np.float32)


def round_for(wtype, x):
    if wtype == F16:
        return f16(x)
    if wtype == BF16:
        return bf16(x)
    if wtype == Q8_0:
        return q8(x)
    return np.asarray(x, dtype=np.float32)


class Model:
    def __init__(self, path, matmul=None):
        """matmul: the type ("bf16" or "f16") that the engine converted the
        quantised matrices to at load, or None when they compute as stored."""
        self.g = GGUF(path)
        self.cache = {}
        self.matmul = {"bf16": BF16, "f16": F16}[matmul] if matmul else None

    def t(self, name):
        if name not in self.cache:
            self.cache[name] = self.g.tensor(name)
        return self.cache[name]

    def ty(self, name):
        return self.g.type_of(name)

    def linear(self, wname, x, bname=None):
        """x [..., in] -> [..., out]."""
        w, wtype = self.t(wname), self.ty(wname)
        if self.matmul is not None and wtype == Q8_0:
            # Converted once at load: the dequantised weights rounded to the
            # new type, and the product's input rounded as for that type.
            key = wname + "#as"
            if key not in self.cache:
                self.cache[key] = round_for(self.matmul, w)
            w, wtype = self.cache[key], self.matmul
        y = (round_for(wtype, x).astype(np.float64) @ w.T.astype(np.float64)).astype(np.float32)
        if bname:
            y = y + self.t(bname)
        return y

    def conv_w(self, name):
        key = name + "#f16"
        if key not in self.cache:
            w = f16(self.t(name))  # kernels live in F16
            while w.ndim < 3:  # trailing extents of 1 are not stored
                w = w[None]
            self.cache[key] = w
        return self.cache[key]


# ---------------------------------------------------------------- building blocks


def conv1d(x, w, stride=1, pad=0, dil=1, b=None):
    """x [IC, L], w [OC, IC, K] -> [OC, L']; inputs rounded to F16 like im2col."""
    ic, L = x.shape
    oc, _, K = w.shape
    xp = np.zeros((ic, L + 2 * pad), dtype=np.float32)
    xp[:, pad:pad + L] = f16(x)
    ol = (L + 2 * pad - dil * (K - 1) - 1) // stride + 1
    idx = np.arange(K)[:, None] * dil + np.arange(ol)[None, :] * stride
    cols = xp[:, idx].reshape(ic * K, ol)
    y = (w.reshape(oc, ic * K).astype(np.float64) @ cols.astype(np.float64)).astype(np.float32)
    if b is not None:
        y = y + b[:, None]
    return y


def snake(x, alpha):
    a = alpha.reshape(-1, 1).astype(np.float32)
    inv = (np.float32(1.0) / (a + np.float32(1e-9))).astype(np.float32)
    return x + inv * np.sin(a * x) ** 2


def layer_norm(x, w, b, eps=1e-5):
    """x [T, C], normalised over C."""
    x64 = x.astype(np.float64)
    m = x64.mean(axis=-1, keepdims=True)
    v = ((x64 - m) ** 2).mean(axis=-1, keepdims=True)
    return ((x64 - m) / np.sqrt(v + eps)).astype(np.float32) * w + b


def gelu(x):
    x64 = x.astype(np.float64)
    erf = np.vectorize(math.erf)
    return (0.5 * x64 * (1.0 + erf(x64 / math.sqrt(2.0)))).astype(np.float32)


def elu(x):
    return np.where(x > 0, x, np.expm1(x)).astype(np.float32)


# ---------------------------------------------------------------- codec

DEC_STRIDES = [8, 5, 4, 2, 3]
ENC_PADS = [4, 3, 2, 1, 2]
DILATIONS = [1, 3, 9]


def res_unit(m, x, p, d):
    y = snake(x, m.t(p + ".snake1.alpha"))
    y = conv1d(y, m.conv_w(p + ".conv1.weight"), 1, 3 * d, d, m.t(p + ".conv1.bias"))
    y = snake(y, m.t(p + ".snake2.alpha"))
    y = conv1d(y, m.conv_w(p + ".conv2.weight"), 1, 0, 1, m.t(p + ".conv2.bias"))
    return x + y


def decode(m, codes):
    """codes [8, T] -> dict of stages (numpy in ggml memory order) and audio."""
    st = {}
    T = codes.shape[1]
    acc = None
    for q in range(8):
        p = "quantizer.quantizers.%d" % q
        e = m.t(p + ".codebook.embed")[codes[q]]  # [T, dim]
        y = m.linear(p + ".project_out.weight", e, p + ".project_out.bias")
        acc = y if acc is None else acc + y
    st["rvq_out"] = acc  # ggml [1024, T] -> numpy [T, 1024]
    fc2 = m.linear("fc2.weight", acc, "fc2.bias")
    st["fc2_out"] = fc2
    x = fc2.T.copy()  # [256, T]
    x = conv1d(x, m.conv_w("acoustic_decoder.conv1.weight"), 1, 3, 1, m.t("acoustic_decoder.conv1.bias"))
    st["dac_after_conv1"] = x
    for i, s in enumerate(DEC_STRIDES):
        p = "acoustic_decoder.block.%d" % i
        y = snake(x, m.t(p + ".snake1.alpha"))
        stored = m.t(p + ".conv_t1.weight")  # numpy [IC, OC, K]
        ic, oc, K = stored.shape
        wrows = f16(stored).transpose(1, 2, 0).reshape(oc * K, ic)
        cols = (wrows.astype(np.float64) @ f16(y).astype(np.float64)).astype(np.float32)  # [OC*K, L]
        L = y.shape[1]
        pad = (s + 1) // 2
        full = np.zeros((oc, (L - 1) * s + K), dtype=np.float32)
        c3 = cols.reshape(oc, K, L)
        for k in range(K):
            full[:, k:k + (L - 1) * s + 1:s] += c3[:, k, :]
        out_len = (L - 1) * s + K - 2 * pad
        x = full[:, pad:pad + out_len]
        if s % 2:
            x = np.concatenate([x, np.zeros((oc, s % 2), dtype=np.float32)], axis=1)
        x = x + m.t(p + ".conv_t1.bias")[:, None]
        for j, d in enumerate(DILATIONS):
            x = res_unit(m, x, p + ".res_unit%d" % (j + 1), d)
        st["dac_after_blk%d" % i] = x
    x = snake(x, m.t("acoustic_decoder.snake1.alpha"))
    x = conv1d(x, m.conv_w("acoustic_decoder.conv2.weight"), 1, 3, 1, m.t("acoustic_decoder.conv2.bias"))
    return st, x.reshape(-1)


def resample_to_16k(x, R):
    if R == 16000:
        return x.copy()
    g = math.gcd(R, 16000)
    a, b = R // g, 16000 // g
    base = min(a, b) * 0.99
    width = math.ceil(6 * a / base)
    taps = 2 * width + a
    filt = np.zeros((b, taps), dtype=np.float32)
    for j in range(b):
        for k in range(taps):
            t = ((k - width) / a - j / b) * base
            t = max(-6.0, min(6.0, t))
            xx = t * math.pi
            window = math.cos(xx / 6 / 2) ** 2
            sinc = 1.0 if xx == 0 else math.sin(xx) / xx
            filt[j, k] = sinc * window * base / a
    n = len(x)
    mlen = math.ceil(n * 16000 / R)
    padded = np.zeros(n + 2 * width + a + taps, dtype=np.float32)
    padded[width:width + n] = x
    out = np.zeros(mlen, dtype=np.float32)
    for i in range(mlen):
        start = (i // b) * a
        out[i] = np.float32(np.dot(padded[start:start + taps].astype(np.float64), filt[i % b].astype(np.float64)))
    return out


def hubert(m, a16):
    st = {}
    x = np.concatenate([np.zeros(160, np.float32), a16, np.zeros(160, np.float32)])[None, :]
    K = [10, 3, 3, 3, 3, 2, 2]
    S = [5, 2, 2, 2, 2, 2, 2]
    for i in range(7):
        p = "semantic_model.feature_extractor.conv_layers.%d" % i
        x = conv1d(x, m.conv_w(p + ".conv.weight"), S[i], 0, 1)
        if i == 0:
            x64 = x.astype(np.float64)
            mu = x64.mean(axis=1, keepdims=True)
            var = ((x64 - mu) ** 2).mean(axis=1, keepdims=True)
            x = ((x64 - mu) / np.sqrt(var + 1e-5)).astype(np.float32)
            x = x * m.t(p + ".layer_norm.weight")[:, None] + m.t(p + ".layer_norm.bias")[:, None]
        x = gelu(x)
    st["hubert-feat-extract"] = x  # [512, T]
    T = x.shape[1]
    h = layer_norm(x.T, m.t("semantic_model.feature_projection.layer_norm.weight"),
                   m.t("semantic_model.feature_projection.layer_norm.bias"))
    st["hubert-feat-proj-ln"] = h
    h = m.linear("semantic_model.feature_projection.projection.weight", h,
                 "semantic_model.feature_projection.projection.bias")  # [T, 768]
    st["hubert-feat-proj"] = h
    w = m.conv_w("semantic_model.encoder.pos_conv_embed.conv.weight")  # [768, 48, 128]
    bias = m.t("semantic_model.encoder.pos_conv_embed.conv.bias")
    ht = h.T  # [768, T]
    outs = []
    for gi in range(16):
        sl = slice(48 * gi, 48 * gi + 48)
        outs.append(conv1d(ht[sl], w[sl], 1, 64, 1, bias[sl]))
    pos = gelu(np.concatenate(outs, axis=0)[:, :T])
    h = layer_norm(h + pos.T, m.t("semantic_model.encoder.layer_norm.weight"), m.t("semantic_model.encoder.layer_norm.bias"))
    st["hubert-enc-init"] = h
    acc = h.astype(np.float64)
    for li in range(12):
        p = "semantic_model.encoder.layers.%d." % li
        q = m.linear(p + "attention.q_proj.weight", h, p + "attention.q_proj.bias").reshape(T, 12, 64)
        k = m.linear(p + "attention.k_proj.weight", h, p + "attention.k_proj.bias").reshape(T, 12, 64)
        v = m.linear(p + "attention.v_proj.weight", h, p + "attention.v_proj.bias").reshape(T, 12, 64)
        sc = np.einsum("qhd,khd->hqk", q.astype(np.float64), k.astype(np.float64)) * 0.125
        sc = sc - sc.max(axis=-1, keepdims=True)
        pr = np.exp(sc)
        pr = pr / pr.sum(axis=-1, keepdims=True)
        o = np.einsum("hqk,khd->qhd", pr, v.astype(np.float64)).reshape(T, 768).astype(np.float32)
        a = m.linear(p + "attention.out_proj.weight", o, p + "attention.out_proj.bias")
        h = layer_norm(h + a, m.t(p + "layer_norm.weight"), m.t(p + "layer_norm.bias"))
        f = m.linear(p + "feed_forward.intermediate_dense.weight", h, p + "feed_forward.intermediate_dense.bias")
        f = m.linear(p + "feed_forward.output_dense.weight", gelu(f), p + "feed_forward.output_dense.bias")
        h = layer_norm(h + f, m.t(p + "final_layer_norm.weight"), m.t(p + "final_layer_norm.bias"))
        acc += h
        if li in (0, 5, 7, 9, 11):
            st["hubert-l%d" % li] = h
    feat = (acc * np.float32(0.07692308)).astype(np.float32)[0::2][: T // 2]
    return st, feat  # feat [T_s, 768]


def sem_encoder(m, feat):
    x = conv1d(feat.T.copy(), m.conv_w("encoder_semantic.conv.weight"), 1, 1, 1)
    for b in range(2):
        p = "encoder_semantic.conv_blocks.%d" % b
        for u in range(2):
            up = p + ".res_units.%d" % u
            y = conv1d(elu(x), m.conv_w(up + ".conv1.weight"), 1, 1, 1)
            y = conv1d(elu(y), m.conv_w(up + ".conv2.weight"), 1, 0, 1)
            x = x + y
        x = conv1d(x, m.conv_w(p + ".conv.weight"), 1, 1, 1, m.t(p + ".conv.bias"))
    return x  # [768, T_s]


def acoustic_encoder(m, audio):
    x = conv1d(audio[None, :], m.conv_w("acoustic_encoder.conv1.weight"), 1, 3, 1, m.t("acoustic_encoder.conv1.bias"))
    for i, s in enumerate(DEC_STRIDES):
        p = "acoustic_encoder.block.%d" % i
        for j, d in enumerate(DILATIONS):
            x = res_unit(m, x, p + ".res_unit%d" % (j + 1), d)
        x = snake(x, m.t(p + ".snake1.alpha"))
        x = conv1d(x, m.conv_w(p + ".conv1.weight"), s, ENC_PADS[i], 1, m.t(p + ".conv1.bias"))
    x = snake(x, m.t("acoustic_encoder.snake1.alpha"))
    return conv1d(x, m.conv_w("acoustic_encoder.conv2.weight"), 1, 1, 1, m.t("acoustic_encoder.conv2.bias"))  # [256, T_a]


def predict_frames(n):
    def tdiv(a, b):
        return int(a / b)  # C division truncates toward zero
    return tdiv(tdiv(tdiv(tdiv(tdiv(n - 8, 8) - 3, 5) - 3, 4) - 1, 2) - 1, 3) + 1


def encode(m, audio, cpp_codes):
    """Returns stages and a list of (stage, frame) where the engine's code is not a (near-)best code."""
    st = {}
    R = m.g.kv["ostrel.sample_rate"]
    hop = m.g.kv["ostrel.acoustic.hop_length"]
    a16 = resample_to_16k(audio, R)
    st["ref-audio-16k"] = a16
    hst, feat = hubert(m, a16)
    st.update(hst)
    st["ref-hubert-features"] = feat
    Ts = feat.shape[0]
    sem = sem_encoder(m, feat)
    n = len(audio)
    if predict_frames(n) == Ts:
        ac = acoustic_encoder(m, audio)
    else:
        ac = acoustic_encoder(m, np.concatenate([np.zeros(hop // 2, np.float32), audio, np.zeros(hop // 2, np.float32)]))
    if ac.shape[1] != Ts:
        raise SystemExit("acoustic frames %d != semantic frames %d" % (ac.shape[1], Ts))
    pre = np.concatenate([ac.T, sem.T], axis=1)  # [T, 1024]
    st["gen_encode_pre_fc"] = pre
    emb = m.linear("fc.weight", pre, "fc.bias")
    st["gen_encode_embed"] = emb
    bad = []
    r = emb
    T = Ts
    for q in range(8):
        p = "quantizer.quantizers.%d" % q
        z = m.linear(p + ".project_in.weight", r, p + ".project_in.bias")  # [T, dim]
        e = m.t(p + ".codebook.embed")  # [size, dim]
        esq = (e.astype(np.float64) ** 2).sum(axis=1)
        score = 2.0 * (z.astype(np.float64) @ e.T.astype(np.float64)) - esq[None, :]
        chosen = cpp_codes[q * T:(q + 1) * T]
        best = score.max(axis=1)
        for t in range(T):
            c = chosen[t]
            margin = 1e-3 * (abs(best[t]) + 1.0)
            if c < 0 or c >= e.shape[0] or score[t, c] < best[t] - margin:
                bad.append((q, t))
        deq = m.linear(p + ".project_out.weight", e[np.clip(chosen, 0, e.shape[0] - 1)], p + ".project_out.bias")
        r = r - deq
    return st, Ts, bad


# ---------------------------------------------------------------- language model


def rms_norm(x, w, eps):
    x64 = x.astype(np.float64)
    return (x64 / np.sqrt((x64 ** 2).mean(axis=-1, keepdims=True) + eps)).astype(np.float32) * w


def rope_neox(x, pos, base):
    """x [S, heads, D]."""
    D = x.shape[-1]
    half = D // 2
    inv = base ** (-np.arange(half, dtype=np.float64) * 2.0 / D)
    ang = pos[:, None].astype(np.float64) * inv[None, :]
    c = np.cos(ang)[:, None, :]
    s = np.sin(ang)[:, None, :]
    x1 = x[..., :half].astype(np.float64)
    x2 = x[..., half:].astype(np.float64)
    return np.concatenate([x1 * c - x2 * s, x2 * c + x1 * s], axis=-1).astype(np.float32)


def lm_forward(m, ids, amask, attn):
    kv = m.g.kv
    H = kv["ostrel-lm.embedding_length"]
    L = kv["ostrel-lm.block_count"]
    Nh = kv["ostrel-lm.attention.head_count"]
    Nkv = kv["ostrel-lm.attention.head_count_kv"]
    D = kv["ostrel-lm.attention.key_length"]
    theta = kv["ostrel-lm.rope.freq_base"]
    eps = kv["ostrel-lm.attention.layer_norm_rms_epsilon"]
    V = kv["ostrel.audio_vocab_size"]
    K, S = ids.shape
    st = {}
    et = m.t("llm.embed_tokens.weight")[ids[0]]
    ea = np.zeros((S, H), np.float64)
    aud = m.t("audio_embeddings.weight")
    for k in range(K):
        sid = np.where(amask != 0, ids[k], 0) + k * V
        ea += aud[sid]
    mk = (amask != 0).astype(np.float32)[:, None]
    x = (et * (1 - mk) + ea.astype(np.float32) * mk).astype(np.float32)
    st["embed"] = x
    pos = np.arange(S)
    bias = None if attn is None else np.where(attn != 0, 0.0, -np.inf)
    for i in range(L):
        p = "llm.layers.%d." % i
        h = rms_norm(x, m.t(p + "input_layernorm.weight"), eps)
        if i == 1:
            st["l1-norm1"] = h
        q = m.linear(p + "self_attn.q_proj.weight", h).reshape(S, Nh, D)
        k = m.linear(p + "self_attn.k_proj.weight", h).reshape(S, Nkv, D)
        v = m.linear(p + "self_attn.v_proj.weight", h).reshape(S, Nkv, D)
        q = rope_neox(rms_norm(q, m.t(p + "self_attn.q_norm.weight"), eps), pos, theta)
        k = rope_neox(rms_norm(k, m.t(p + "self_attn.k_norm.weight"), eps), pos, theta)
        grp = Nh // Nkv
        # With matrices in BF16 the attention's products take BF16 inputs too:
        # Q, K, V and the softmax weights rounded.
        ar = bf16 if m.matmul == BF16 else (lambda a: np.asarray(a, dtype=np.float32))
        q, k, v = ar(q), ar(k), ar(v)
        out = np.zeros((S, Nh, D), np.float64)
        for hh in range(Nh):
            kh = hh // grp
            sc = (q[:, hh, :].astype(np.float64) @ k[:, kh, :].T.astype(np.float64)) / math.sqrt(D)
            if bias is not None:
                sc = sc + bias
            sc = sc - sc.max(axis=1, keepdims=True)
            pr = np.exp(sc)
            pr /= pr.sum(axis=1, keepdims=True)
            out[:, hh, :] = ar(pr).astype(np.float64) @ v[:, kh, :].astype(np.float64)
        o = m.linear(p + "self_attn.o_proj.weight", out.reshape(S, Nh * D).astype(np.float32))
        if i == 1:
            st["l1-attn"] = o
        x1 = x + o
        h2 = rms_norm(x1, m.t(p + "post_attention_layernorm.weight"), eps)
        if i == 1:
            st["l1-norm2"] = h2
        gt = m.linear(p + "mlp.gate_proj.weight", h2)
        up = m.linear(p + "mlp.up_proj.weight", h2)
        g = (gt.astype(np.float64) / (1.0 + np.exp(-gt.astype(np.float64)))).astype(np.float32) * up
        mm = m.linear(p + "mlp.down_proj.weight", g)
        if i == 1:
            st["l1-mlp"] = mm
        x = x1 + mm
        st["l%d" % i] = x
    hid = rms_norm(x, m.t("llm.norm.weight"), eps)
    st["hidden"] = hid
    logits = m.linear("audio_heads.weight", hid)  # [S, K*V]
    return st, logits.reshape(-1)


# ---------------------------------------------------------------- comparison


def rel_l2(got, ref):
    got = np.asarray(got, np.float64).reshape(-1)
    ref = np.asarray(ref, np.float64).reshape(-1)
    if got.shape != ref.shape:
        return float("inf")
    den = np.linalg.norm(ref)
    return float(np.linalg.norm(got - ref) / (den if den > 0 else 1.0))


def read_raw(path, dtype=np.float32):
    return np.fromfile(path, dtype=dtype)


def read_dump(path):
    a = np.fromfile(path, dtype=np.int32)
    n = a[0]
    dims = a[1:1 + n]
    data = a[1 + n:].view(np.float32)
    return dims, data


class Report:
    def __init__(self, tol):
        self.tol = tol
        self.failed = False

    def check(self, name, got, ref):
        e = rel_l2(got, ref)
        ok = e < self.tol
        self.failed |= not ok
        print("%-28s rel_l2=%.3e %s" % (name, e, "ok" if ok else "FAIL"))


def main(argv):
    mode, model, work, tol = argv[1], argv[2], argv[3], float(argv[4])
    # Optional last argument "matmul=bf16" or "matmul=f16" (language model).
    matmul = None
    if argv[-1].startswith("matmul="):
        matmul = argv.pop()[len("matmul="):]
    m = Model(model, matmul)
    rep = Report(tol)
    if mode == "decode":
        codes = read_raw(os.path.join(work, "codes.bin"), np.int32)
        codes = codes.reshape(8, -1)
        st, audio = decode(m, codes)
        for name in ["rvq_out", "fc2_out", "dac_after_conv1"] + ["dac_after_blk%d" % i for i in range(5)]:
            rep.check(name, read_raw(os.path.join(work, "gen_%s.raw" % name)), st[name])
        rep.check("audio", read_raw(os.path.join(work, "audio.raw")), audio)
    elif mode == "encode":
        audio = read_raw(os.path.join(work, "audio.raw"))
        cpp = read_raw(os.path.join(work, "codes.bin"), np.int32)
        st, Ts, bad = encode(m, audio, cpp)
        if len(cpp) != 8 * Ts:
            print("code count %d, expected %d" % (len(cpp), 8 * Ts))
            return 1
        for name, ref in st.items():
            if name.startswith("gen_"):
                got = read_raw(os.path.join(work, name + ".raw"))
            else:
                _, got = read_dump(os.path.join(work, name + ".bin"))
            rep.check(name, got, ref)
        print("codes: %d frames, %d not nearest" % (Ts, len(bad)))
        if bad:
            rep.failed = True
    elif mode == "lm":
        name = argv[5]
        amask = read_raw(os.path.join(work, "amask.bin"), np.int32)
        S = len(amask)
        ids = read_raw(os.path.join(work, "ids.bin"), np.int32).reshape(-1, S)
        ap = os.path.join(work, "attn.bin")
        attn = read_raw(ap, np.int32).reshape(S, S) if os.path.exists(ap) else None
        st, logits = lm_forward(m, ids, amask, attn)
        rep.check("logits", read_raw(os.path.join(work, "logits.raw")), logits)
        _, got = read_dump(os.path.join(work, name + "-embed.bin"))
        rep.check("embed", got, st["embed"])
        for key in sorted(k for k in st if k.startswith("l") and k[1:].isdigit()):
            _, got = read_dump(os.path.join(work, "%s-%s.bin" % (name, key)))
            rep.check(key, got, st[key])
        for key in ["l1-norm1", "l1-attn", "l1-norm2", "l1-mlp"]:
            if key in st:
                _, got = read_dump(os.path.join(work, "%s-%s.bin" % (name, key)))
                rep.check(key, got, st[key])
        _, got = read_dump(os.path.join(work, name + ".bin"))
        rep.check("hidden", got, st["hidden"])
    else:
        print("unknown mode " + mode)
        return 2
    return 1 if rep.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
