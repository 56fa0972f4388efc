"""Small writers for the GUI's own images: PNG, GIF (also animated), a
baseline JPEG with flat 8x8 blocks, and ICO holding a PNG. Standard library
only (zlib, struct). A picture is a Canvas: width, height and RGBA pixels."""

import struct
import zlib


class Canvas:
    def __init__(self, width, height, fill=(0, 0, 0, 0)):
        self.width = width
        self.height = height
        self.pixels = [fill] * (width * height)

    def put(self, x, y, color):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y * self.width + x] = color

    def get(self, x, y):
        return self.pixels[y * self.width + x]

    def rect(self, x0, y0, x1, y1, color):
        """Fills [x0, x1) x [y0, y1)."""
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                self.pixels[y * self.width + x] = color

    def frame(self, x0, y0, x1, y1, color, width=1):
        self.rect(x0, y0, x1, y0 + width, color)
        self.rect(x0, y1 - width, x1, y1, color)
        self.rect(x0, y0, x0 + width, y1, color)
        self.rect(x1 - width, y0, x1, y1, color)

    def disc(self, cx, cy, r, color, inner=0.0):
        """A filled circle (a ring when inner > 0) around the pixel centre cx, cy."""
        for y in range(int(cy - r - 1), int(cy + r + 2)):
            for x in range(int(cx - r - 1), int(cx + r + 2)):
                d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
                if inner <= d <= r:
                    self.put(x, y, color)

    def polygon(self, points, color):
        """Fills a polygon (even-odd rule, sampled at pixel centres)."""
        ys = [p[1] for p in points]
        for y in range(max(0, int(min(ys))), min(self.height, int(max(ys)) + 1)):
            sy = y + 0.5
            cuts = []
            for i, (ax, ay) in enumerate(points):
                bx, by = points[(i + 1) % len(points)]
                if (ay <= sy < by) or (by <= sy < ay):
                    cuts.append(ax + (sy - ay) * (bx - ax) / (by - ay))
            cuts.sort()
            for a, b in zip(cuts[0::2], cuts[1::2]):
                for x in range(max(0, int(a + 0.5)), min(self.width, int(b + 0.5))):
                    self.pixels[y * self.width + x] = color

    def line(self, x0, y0, x1, y1, color, width=2):
        """A thick straight line as a filled quadrilateral."""
        dx, dy = x1 - x0, y1 - y0
        length = (dx * dx + dy * dy) ** 0.5 or 1
        nx, ny = -dy / length * width / 2, dx / length * width / 2
        self.polygon([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)], color)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(canvas):
    rows = bytearray()
    for y in range(canvas.height):
        rows.append(0)
        for x in range(canvas.width):
            rows.extend(canvas.get(x, y))
    header = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            _chunk(b"IEND", b""))


def _palette(frames):
    """One palette for all frames; a fully transparent pixel maps to index 0."""
    colors = {}
    transparent = any(p[3] < 128 for f in frames for p in f.pixels)
    if transparent:
        colors[None] = 0
    for f in frames:
        for p in f.pixels:
            key = None if p[3] < 128 else p[:3]
            if key not in colors:
                colors[key] = len(colors)
    if len(colors) > 256:
        raise ValueError("more than 256 colours in a GIF")
    return colors, transparent


def _lzw(indices, min_code_size):
    """LZW with a clear code before the table grows past 9-bit codes: every
    pixel is one code, which any decoder reads back."""
    clear = 1 << min_code_size
    stop = clear + 1
    out = bytearray()
    acc = 0
    bits = 0
    width = min_code_size + 1

    def emit(code):
        nonlocal acc, bits
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8

    emit(clear)
    # Each code after the first adds a table entry; the clear goes out one
    # code before the table would need a wider code.
    room = (1 << width) - (clear + 3)
    used = 0
    for index in indices:
        if used == room:
            emit(clear)
            used = 0
        emit(index)
        used += 1
    emit(stop)
    if bits:
        out.append(acc & 0xFF)
    blocks = bytearray()
    for i in range(0, len(out), 255):
        piece = out[i:i + 255]
        blocks.append(len(piece))
        blocks.extend(piece)
    blocks.append(0)
    return bytes(blocks)


def gif_bytes(frames, delay_cs=10):
    """A GIF of one frame, or an endlessly looping animation of several."""
    colors, transparent = _palette(frames)
    size = 2
    while (1 << size) < len(colors):
        size += 1
    table = bytearray()
    for key, _ in sorted(colors.items(), key=lambda kv: kv[1]):
        table.extend((255, 255, 255) if key is None else key)
    table.extend(b"\0" * (3 * (1 << size) - len(table)))
    w, h = frames[0].width, frames[0].height
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80 | (size - 1), 0, 0) + table)
    if len(frames) > 1:
        out.extend(b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00")
    for f in frames:
        flags = (2 << 2) | (1 if transparent else 0)
        out.extend(b"\x21\xF9\x04" + struct.pack("<BHB", flags, delay_cs if len(frames) > 1 else 0, 0) + b"\0")
        out.extend(b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0))
        indices = [colors[None if p[3] < 128 else p[:3]] for p in f.pixels]
        out.append(size)
        out.extend(_lzw(indices, size))
    out.append(0x3B)
    return bytes(out)


# JPEG: baseline, one component per channel (Y, Cb, Cr), 4:4:4, every block
# flat (its DC coefficient only), with the standard luminance and chrominance
# DC tables and an AC table that codes only the end of block.
_DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
_DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
_AC_EOB = ([1] + [0] * 15, [0])


def _huffman_codes(table):
    counts, symbols = table
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            codes[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def jpeg_bytes(canvas, quant=4):
    w, h = canvas.width, canvas.height
    out = bytearray(b"\xFF\xD8")
    out += b"\xFF\xE0" + struct.pack(">H5sBBBHHBB", 16, b"JFIF\0", 1, 1, 0, 1, 1, 0, 0)
    for table_id in (0, 1):
        out += b"\xFF\xDB" + struct.pack(">HB", 67, table_id) + bytes([quant] * 64)
    out += b"\xFF\xC0" + struct.pack(">HBHHB", 17, 8, h, w, 3)
    for cid, qt in ((1, 0), (2, 1), (3, 1)):
        out += struct.pack(">BBB", cid, 0x11, qt)
    for cls_id, table in ((0x00, _DC_LUMA), (0x01, _DC_CHROMA), (0x10, _AC_EOB), (0x11, _AC_EOB)):
        counts, symbols = table
        out += b"\xFF\xC4" + struct.pack(">HB", 3 + 16 + len(symbols), cls_id) + bytes(counts) + bytes(symbols)
    out += b"\xFF\xDA" + struct.pack(">HB", 12, 3) + bytes([1, 0x00, 2, 0x11, 3, 0x11]) + bytes([0, 63, 0])

    dc_codes = [_huffman_codes(_DC_LUMA), _huffman_codes(_DC_CHROMA), _huffman_codes(_DC_CHROMA)]
    eob = _huffman_codes(_AC_EOB)[0]
    data = bytearray()
    acc = 0
    bits = 0

    def put(value, length):
        nonlocal acc, bits
        acc = (acc << length) | value
        bits += length
        while bits >= 8:
            byte = (acc >> (bits - 8)) & 0xFF
            data.append(byte)
            if byte == 0xFF:
                data.append(0)
            bits -= 8
        acc &= (1 << bits) - 1

    previous = [0, 0, 0]
    for by in range(0, h, 8):
        for bx in range(0, w, 8):
            sums = [0.0, 0.0, 0.0]
            for y in range(by, by + 8):
                for x in range(bx, bx + 8):
                    r, g, b, _ = canvas.get(min(x, w - 1), min(y, h - 1))
                    sums[0] += 0.299 * r + 0.587 * g + 0.114 * b - 128
                    sums[1] += -0.168736 * r - 0.331264 * g + 0.5 * b
                    sums[2] += 0.5 * r - 0.418688 * g - 0.081312 * b
            for c in range(3):
                # The DC coefficient of a flat block is 8 times its mean.
                dc = int(round(sums[c] / 64 * 8 / quant))
                diff = dc - previous[c]
                previous[c] = dc
                magnitude = abs(diff)
                category = magnitude.bit_length()
                code, length = dc_codes[c][category]
                put(code, length)
                if category:
                    put(diff if diff > 0 else diff + (1 << category) - 1, category)
                put(eob[0], eob[1])
    if bits:
        put((1 << (8 - bits)) - 1, 8 - bits)
    return bytes(out + data + b"\xFF\xD9")


def ico_bytes(canvas):
    """An icon file holding one PNG image."""
    image = png_bytes(canvas)
    size = lambda n: 0 if n >= 256 else n
    return (struct.pack("<HHH", 0, 1, 1) +
            struct.pack("<BBBBHHII", size(canvas.width), size(canvas.height), 0, 0, 1, 32, len(image), 22) + image)
