"""Minimal GGUF (version 2/3) reader: metadata and tensors as numpy arrays."""
import struct

import numpy as np

F32, F16, Q8_0, BF16 = 0, 1, 8, 30

_SCALAR = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


class GGUF:
    def __init__(self, path):
        self.buf = np.memmap(path, dtype=np.uint8, mode="r")
        self.pos = 0
        magic = bytes(self.buf[:4])
        if magic != b"GGUF":
            raise ValueError("not a GGUF file: " + path)
        self.pos = 4
        self.version = self._u32()
        n_tensors = self._u64()
        n_kv = self._u64()
        self.kv = {}
        for _ in range(n_kv):
            key = self._str()
            t = self._u32()
            self.kv[key] = self._value(t)
        self.infos = {}
        for _ in range(n_tensors):
            name = self._str()
            nd = self._u32()
            ne = [self._u64() for _ in range(nd)]
            t = self._u32()
            off = self._u64()
            self.infos[name] = (ne, t, off)
        align = self.kv.get("general.alignment", 32)
        self.data = (self.pos + align - 1) // align * align

    def _read(self, fmt):
        n = struct.calcsize(fmt)
        v = struct.unpack(fmt, bytes(self.buf[self.pos:self.pos + n]))[0]
        self.pos += n
        return v

    def _u32(self):
        return self._read("<I")

    def _u64(self):
        return self._read("<Q")

    def _str(self):
        n = self._u64()
        s = bytes(self.buf[self.pos:self.pos + n]).decode("utf-8")
        self.pos += n
        return s

    def _value(self, t):
        if t == 8:
            return self._str()
        if t == 9:
            at = self._u32()
            n = self._u64()
            return [self._value(at) for _ in range(n)]
        return self._read(_SCALAR[t])

    def type_of(self, name):
        return self.infos[name][1]

    def tensor(self, name):
        """Values as float32 (or the stored ints), shaped outermost first (numpy order)."""
        ne, t, off = self.infos[name]
        n = int(np.prod(ne)) if ne else 1
        start = self.data + off
        if t == F32:
            a = np.frombuffer(self.buf, dtype=np.float32, count=n, offset=start)
        elif t == F16:
            a = np.frombuffer(self.buf, dtype=np.float16, count=n, offset=start).astype(np.float32)
        elif t == BF16:
            raw = np.frombuffer(self.buf, dtype=np.uint16, count=n, offset=start).astype(np.uint32)
            a = (raw << 16).view(np.float32)
        elif t == Q8_0:
            nb = n // 32
            blk = np.frombuffer(self.buf, dtype=np.uint8, count=nb * 34, offset=start).reshape(nb, 34)
            d = blk[:, :2].copy().view(np.float16).astype(np.float32)
            q = blk[:, 2:].copy().view(np.int8).astype(np.float32)
            a = (q * d).reshape(-1)
        else:
            raise ValueError("unsupported tensor type %d for %s" % (t, name))
        return np.array(a, dtype=np.float32).reshape(list(reversed(ne)))
