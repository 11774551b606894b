# An independent reader of compressed clip curves, written from the byte
# layout alone (struct, plain floats): it decodes a whole curve block into
# per-channel key lists and evaluates them at any clip phase. The tests
# compare the engine's forward cursor with it.
#
#   curve_reader.py BLOCK_HEX REFERENCES_HEX PHASE...
# prints one line per phase: per track "px py pz qx qy qz qw" ("-" for a
# channel that gives no value), tracks separated by " | ".
import math
import struct
import sys

H = 0.70710677
CANONICAL = [
    (0, 0, 0, 1), (1, 0, 0, 0), (H, 0, 0, -H), (H, 0, 0, H),
    (0, 1, 0, 0), (0, 0, 1, 0), (0, H, H, 0), (0, H, -H, 0),
    (H, H, 0, 0), (0, 0, H, -H), (.5, .5, .5, -.5), (.5, .5, -.5, .5),
    (0, 0, H, H), (H, -H, 0, 0), (.5, -.5, -.5, -.5), (.5, -.5, .5, .5),
    (.5, .5, .5, .5), (.5, -.5, .5, -.5), (0, H, 0, H), (H, 0, H, 0),
    (.5, .5, -.5, -.5), (.5, -.5, -.5, .5), (0, H, 0, -H), (H, 0, -H, 0),
]


def rotation(data, at):
    """(quaternion or None, bytes used)."""
    if data[at] == 0 and data[at + 1] & 3 == 0:
        k = data[at + 1] >> 2
        return (CANONICAL[k] if k < 24 else None), 2
    (word,) = struct.unpack_from('<I', data, at)
    left = word >> 30
    fields = [(word >> (10 * i)) & 1023 for i in range(3)]
    others = [(f - 512) * 0.707106781186548 / 511 for f in fields]
    rest = 1.0 - sum(c * c for c in others)
    q = others[:left] + [math.sqrt(max(rest, 0.0))] + others[left:]
    return tuple(q), 4


def decode(block, references):
    tracks, tick_length, clip_length, byte_length, parameters = struct.unpack_from('<iffIi', block, 0)
    parameters += 16
    params = [struct.unpack_from('<6f', block, parameters + 24 * t) for t in range(tracks)]
    stream = parameters + 24 * tracks
    end = parameters + byte_length
    ticks = max(1, math.trunc(clip_length / tick_length))
    modes = [0] * tracks
    # keys[track][channel] = [(tick, mode, value)]; value a float or a quaternion
    keys = [[[] for _ in range(4)] for _ in range(tracks)]
    refs = [-1] * tracks
    at = stream
    while at < end:
        if block[at] == 0xFF:
            if end - at < 4:
                break
            track, mode_byte, ref = block[at + 1], block[at + 2], block[at + 3]
            at += 4
            if track < tracks:
                modes[track] = mode_byte
                pairs = len(references) // 4
                refs[track] = struct.unpack_from('<h', references, 4 * (ref - 1))[0] if 0 < ref <= pairs else -1
            continue
        channel, delta = block[at] >> 6, block[at] & 63
        at += 1
        if delta == 62:
            if end - at < 2:
                break
            (delta,) = struct.unpack_from('<H', block, at)
            at += 2
        if end - at < 3:
            break
        track = block[at]
        at += 1
        if channel < 3:
            (q,) = struct.unpack_from('<H', block, at)
            size = 2
        else:
            size = 2 if block[at] == 0 and block[at + 1] & 3 == 0 else 4
            if end - at < size:
                break
            value, size = rotation(block, at)
        at += size
        if track >= tracks:
            continue
        if channel == 3 and value is None:
            continue
        mode = (modes[track] >> (2 * channel)) & 3
        channel_keys = keys[track][channel]
        tick = (channel_keys[-1][0] if channel_keys else 0) + delta
        if channel < 3:
            scale, offset = params[track][2 * channel], params[track][2 * channel + 1]
            value = (q - 32767) * scale + offset
        elif mode == 1 and channel_keys:
            last = channel_keys[-1][2]
            if sum(a * b for a, b in zip(value, last)) < 0:
                value = tuple(-c for c in value)
        channel_keys.append((tick, mode, value))
    return ticks, keys, refs


def sample(channel_keys, t_pos, last):
    """The channel's value at tick position t_pos, None when none."""
    index = next((i for i, k in enumerate(channel_keys) if k[0] > last), len(channel_keys) - 1)
    if index < 0:
        return None
    tick, mode, value = channel_keys[index]
    if mode == 0:
        return value
    if mode != 1:
        return None
    if index > 0:
        prev_tick, _, prev = channel_keys[index - 1]
    else:
        prev_tick, prev = 0, (0.0 if not isinstance(value, tuple) else (0.0,) * 4)
    x = 1.0 if tick == prev_tick else (t_pos - prev_tick) / (tick - prev_tick)
    if not isinstance(value, tuple):
        return (1 - x) * prev + x * value
    q = [(1 - x) * a + x * b for a, b in zip(prev, value)]
    n = math.sqrt(sum(c * c for c in q))
    return tuple(c / n for c in q)


def evaluate(ticks, keys, phase):
    t = min(max(phase, 0.0), 1.0)
    t_pos = t * ticks
    last = min(math.floor(t_pos), ticks - 1)
    out = []
    for track in keys:
        values = [sample(track[c], t_pos, last) for c in range(4)]
        words = ['-' if v is None else '%.9g' % v for v in values[:3]]
        words += ['-'] * 4 if values[3] is None else ['%.9g' % c for c in values[3]]
        out.append(' '.join(words))
    return ' | '.join(out)


if __name__ == '__main__':
    block = bytes.fromhex(sys.argv[1])
    references = bytes.fromhex(sys.argv[2])
    ticks, keys, _ = decode(block, references)
    for phase in sys.argv[3:]:
        print(evaluate(ticks, keys, float(phase)))
