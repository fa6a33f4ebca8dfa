#!/usr/bin/env python3
"""Writes the checked-in seeds of the codec fuzzers (run from anywhere)."""
import os
import struct
import zlib

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def write(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def rect(x, y, w, h, mode, payload):
    return bytes([x, y, w, h, mode]) + struct.pack(">H", len(payload)) + payload


# zrle_decoder: frame size, then rectangles.
solid = bytes([1, 10, 20, 30])
packed = bytes([2, 1, 2, 3, 4, 5, 6]) + bytes([0x55, 0xAA] * 8)  # 16 × 8, 1 bit
plain_rle = bytes([128, 9, 9, 9, 255, 0])
palette_rle = bytes([130, 1, 2, 3, 4, 5, 6, 0x80, 30, 0x81, 31]) + bytes([0, 1] * 16)
raw = bytes([0]) + bytes(range(48))
write("zrle_decoder", "tile-streams",
      bytes([64, 64]) + rect(0, 0, 16, 16, 1, solid) + rect(0, 16, 16, 8, 1, packed)
      + rect(16, 0, 16, 16, 1, plain_rle) + rect(32, 0, 8, 8, 1, palette_rle) + rect(40, 40, 4, 4, 1, raw))
stream = zlib.compressobj(4)
pieces = [stream.compress(solid) + stream.flush(zlib.Z_SYNC_FLUSH),
          stream.compress(plain_rle) + stream.flush(zlib.Z_SYNC_FLUSH)]
write("zrle_decoder", "zlib-pieces", bytes([32, 32]) + rect(0, 0, 8, 8, 0, pieces[0]) + rect(0, 0, 16, 16, 0, pieces[1]))
write("zrle_decoder", "encoder-round-trip",
      bytes([100, 70]) + rect(3, 5, 90, 60, 2, bytes(range(256)) * 2) + rect(0, 0, 0, 9, 1, solid)
      + rect(99, 0, 5, 5, 1, solid) + rect(0, 0, 65, 1, 1, solid + solid))
write("zrle_decoder", "malformed",
      bytes([20, 20]) + rect(0, 0, 16, 16, 1, bytes([128, 1, 2, 3, 255, 255, 0])) + rect(0, 0, 2, 1, 1, bytes([17]))
      + rect(0, 0, 2, 1, 1, bytes([3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x30])) + rect(0, 0, 4, 4, 0, b"\x78\x9c\xff\xff"))

# raw_cursor_decoder: PIXEL_FORMAT, x, y, w, h, payload.
def pixel_format(bpp, depth, big, true_colour, maxes, shifts):
    return struct.pack(">BBBBHHHBBB3x", bpp, depth, big, true_colour, *maxes, *shifts)


bgrx = pixel_format(32, 24, 0, 1, (255, 255, 255), (16, 8, 0))
rgb565 = pixel_format(16, 16, 0, 1, (31, 63, 31), (11, 5, 0))
bgr233 = pixel_format(8, 8, 0, 1, (7, 7, 3), (0, 3, 6))
write("raw_cursor_decoder", "canonical", bgrx + bytes([2, 3, 4, 2]) + bytes(range(32)))
write("raw_cursor_decoder", "rgb565-be", pixel_format(16, 16, 1, 1, (31, 63, 31), (11, 5, 0)) + bytes([0, 0, 2, 1])
      + bytes([0x02, 0x31, 0x00, 0xF8]))
write("raw_cursor_decoder", "cursor-9x2", rgb565 + bytes([4, 1, 9, 2]) + bytes(36) + bytes([0x80, 0x00, 0xFF, 0x80]))
write("raw_cursor_decoder", "bgr233", bgr233 + bytes([60, 60, 4, 4]) + bytes(range(16)) + bytes(4))

# video_packet: packets as the encoder writes them.
def packet(flags, codec, index, sets, sample):
    out = bytes([flags, codec]) + struct.pack(">IB", index, len(sets))
    for s in sets:
        out += struct.pack(">H", len(s)) + s
    return out + struct.pack(">I", len(sample)) + sample


write("video_packet", "keyframe-h264", packet(3, 1, 7, [b"\x67" * 20, b"\x68" * 8], b"\x00\x00\x00\x05\x65abcd"))
write("video_packet", "delta-hevc", packet(0, 2, 0xFFFFFFFF, [], b"\x00\x00\x00\x03\x02\x01\x00"))
write("video_packet", "bad-sample-length", packet(1, 1, 1, [b"\x40\x01"], b"xy")[:-1])
