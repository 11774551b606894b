#!/usr/bin/python3
"""Checks a screenshot of the demo scene against its geometry.

Usage: game_screenshot_check.py SHOT LOGLINE [OTHER_SHOT]

LOGLINE is the scene's "screenshot of frame N, view-projection m00 .. m33,
light x y z" line, with ", exposure E" added: the exposure the frame drew at. numpy projects the demo's pieces through that matrix and
compares the pixel sets they cover (the self-lit sign shines and blooms in
the adapted exposure). Each check is one function in CHECKS; a
piece that joins the scene adds its own. With OTHER_SHOT, the two pictures
must match within 2/255 (JPEG coding of equal frames is equal).
Prints one "ok" or "FAILED" line per check and exits 1 on any failure.
"""
import subprocess
import sys

import numpy as np
from PIL import Image

shot, line = sys.argv[1], sys.argv[2]
camera, exposure = line.rsplit(', exposure', 1)
numbers = camera.split('view-projection', 1)[1].replace(', light', ' ').split()
view_proj = np.array([float(v) for v in numbers[:16]]).reshape(4, 4)
light = np.array([float(v) for v in numbers[16:19]])
picture = np.asarray(Image.open(shot).convert('RGB'), dtype=float)
height, width = picture.shape[:2]
luminance = picture @ np.array([0.299, 0.587, 0.114])


def project(points):
    """World points (n x 3) to pixel (x, y) and whether they lie in front."""
    p = np.hstack([points, np.ones((len(points), 1))]) @ view_proj
    w = p[:, 3]
    ndc = p[:, :2] / w[:, None]
    x = (ndc[:, 0] + 1) / 2 * width
    y = (1 - ndc[:, 1]) / 2 * height
    return np.stack([x, y], axis=1), w > 0


def eye():
    """The eye: the point whose clip x, y and w are all 0."""
    _, _, vt = np.linalg.svd(view_proj[:, [0, 1, 3]].T)
    e = vt[-1]
    return e[:3] / e[3]


# The demo's boxes: (centre x, y, turn about z, half extents, z range).
CRATE = (0.0, 0.0, 0.3, (0.5, 0.5), (0.0, 1.0))
COLUMN = (-2.2, 1.4, 0.0, (0.3, 0.3), (0.0, 3.0))
# The slatted fence: its texture's 64 x 64 texels cover each face; these
# texel columns and rows are wood, the rest is cut away. The pattern reads
# the same mirrored either way.
FENCE = (-1.2, -2.6, -0.6, (0.8, 0.02), (0.0, 0.8))
FENCE_SLATS = [(0, 6), (14, 20), (29, 35), (44, 50), (58, 64)]
FENCE_RAILS = [(8, 16), (48, 56)]
BOXES = [CRATE, COLUMN, FENCE]
# The glass box (above its base) and its colour, drawn at opacity 0.35.
GLASS = (2.4, 1.6, 0.0, (0.5, 0.5), (0.1, 1.1))
GLASS_COLOUR = np.array([0.55, 0.8, 0.9])
# The sky dome's colour, which the fog's colour equals, and the levels of
# the scene's bloom editor: black point, white point, exponent, saturation.
# The sky draws in the frame's exposure times "exposureSky" (which the
# scene's bloom leaves at 1).
SKY_DOME = np.array([0x87, 0xA8, 0xCC]) / 255.0
EXPOSURE = float(exposure)
SKY = np.clip(SKY_DOME * EXPOSURE, 0, 1)
LEVELS = (0.02, 1.0, 1.0, 0.95)
# The sign's self-lit white board: its face (x range, y, z range), facing
# -y. Its glow keeps its brightness whatever the exposure, and it blooms.
SIGN_BOARD = ((-4.6, -3.0), 3.35, (1.4, 2.2))
# Nothing of the scene rises above this height, nor lies farther out from
# the middle (the floor aside).
TALLEST = 3.5
REACH = 5.0


def corners(box):
    cx, cy, turn, (hx, hy), (z0, z1) = box
    c, s = np.cos(turn), np.sin(turn)
    out = []
    for sx in (-1, 1):
        for sy in (-1, 1):
            for z in (z0, z1):
                x, y = sx * hx, sy * hy
                out.append((cx + c * x - s * y, cy + s * x + c * y, z))
    return np.array(out)


def ray_hits_box(start, end, box):
    """Whether the segment start -> end passes through the box."""
    cx, cy, turn, (hx, hy), (z0, z1) = box
    c, s = np.cos(-turn), np.sin(-turn)
    def local(p):
        x, y = p[..., 0] - cx, p[..., 1] - cy
        return np.stack([c * x - s * y, s * x + c * y, p[..., 2]], axis=-1)
    a, b = local(start), local(end)
    d = b - a
    lo = np.array([-hx, -hy, z0])
    hi = np.array([hx, hy, z1])
    with np.errstate(divide='ignore', invalid='ignore'):
        t0 = (lo - a) / d
        t1 = (hi - a) / d
    near = np.nanmax(np.minimum(t0, t1), axis=-1)
    far = np.nanmin(np.maximum(t0, t1), axis=-1)
    return (near < far) & (far > 1e-6) & (near < 1 - 1e-6)


def floor_samples(radius, step):
    g = np.arange(-radius, radius + 1e-9, step)
    x, y = np.meshgrid(g, g)
    return np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], axis=1)


def visible_floor(points):
    """Pixels of floor points seen from the eye, with the points."""
    px, front = project(points)
    inside = front & (px[:, 0] >= 1) & (px[:, 0] < width - 1) & (px[:, 1] >= 1) & \
        (px[:, 1] < height - 1)
    e = eye()
    for box in BOXES:
        inside &= ~ray_hits_box(np.broadcast_to(e, points.shape), points, box)
    return px[inside].astype(int), points[inside]


def light_tile(points):
    """The checker's light tiles: 2 units each, 10 x 10 over the floor."""
    i = np.floor((points[:, 0] + 10) / 2).astype(int)
    j = np.floor((points[:, 1] + 10) / 2).astype(int)
    return (i + j) % 2 == 0


def check_crate_shadow():
    points = floor_samples(4.0, 0.05)
    px, points = visible_floor(points)
    lit_from_light = ~ray_hits_box(np.broadcast_to(light, points.shape), points, CRATE)
    clear_of_column = ~ray_hits_box(np.broadcast_to(light, points.shape), points, COLUMN) & \
        ~ray_hits_box(np.broadcast_to(light, points.shape), points, FENCE)
    near = np.hypot(points[:, 0], points[:, 1]) < 3.0
    # Away from the shadow's edges: the map and its filter soften them.
    safe = np.ones(len(points), bool)
    for dx, dy in ((0.15, 0), (-0.15, 0), (0, 0.15), (0, -0.15)):
        moved = points + np.array([dx, dy, 0])
        safe &= ray_hits_box(np.broadcast_to(light, points.shape), moved, CRATE) == ~lit_from_light
    tile = light_tile(points)
    values = luminance[px[:, 1], px[:, 0]]
    shadow = values[~lit_from_light & safe & tile & near]
    lit = values[lit_from_light & clear_of_column & safe & tile & near]
    if len(shadow) < 20 or len(lit) < 20:
        return False, 'too few floor pixels (%d in shadow, %d lit)' % (len(shadow), len(lit))
    ok = np.median(shadow) < 0.8 * np.median(lit)
    return ok, 'light tiles: shadow median %.1f, lit median %.1f (%d, %d pixels)' % (
        np.median(shadow), np.median(lit), len(shadow), len(lit))


def final_pass(rgb):
    """The final pass's levels and saturation of a colour, in 0..255."""
    black, white, exponent, saturation = LEVELS
    c = np.clip((rgb - black) / (white - black), 0, 1) ** exponent
    grey = c @ np.array([0.299, 0.587, 0.114])
    return 255 * (grey + (c - grey) * saturation)


def check_sky():
    """Above everything and beyond the floor the picture is the sky's colour."""
    ys, xs = np.mgrid[0:height:4, 0:width:4]
    # Each pixel's ray: two points on it from the inverse projection.
    inverse = np.linalg.inv(view_proj)
    ndc = np.stack([xs.ravel() / width * 2 - 1, 1 - ys.ravel() / height * 2], axis=1)
    near = np.hstack([ndc, np.zeros((len(ndc), 1)), np.ones((len(ndc), 1))]) @ inverse
    far = np.hstack([ndc, np.ones((len(ndc), 2))]) @ inverse
    e = eye()
    d = far[:, :3] / far[:, 3:] - near[:, :3] / near[:, 3:]
    # Within the pieces' reach (5 units of the middle) the ray must pass
    # above the tallest, and it must miss the floor's 20 x 20 square.
    clear = np.ones(len(d), bool)
    for t in np.linspace(0, 40, 400):
        p = e + t * d / np.linalg.norm(d, axis=1)[:, None]
        clear &= (np.hypot(p[:, 0], p[:, 1]) > REACH) | (p[:, 2] > TALLEST)
        clear &= ~((p[:, 2] <= 0) & (np.abs(p[:, 0]) < 10.5) & (np.abs(p[:, 1]) < 10.5))
    values = picture[ys.ravel()[clear], xs.ravel()[clear]]
    if len(values) < 100:
        return False, 'too few sky pixels (%d)' % len(values)
    want = final_pass(SKY)
    worst = np.abs(values - want).max()
    return worst <= 4, 'sky %s, expected %s at exposure %.4g, largest difference %.1f ' \
        '(%d pixels)' % (np.round(np.median(values, axis=0)), np.round(want), EXPOSURE, worst,
                         len(values))


def fence_texels(points):
    """Where the rays from the eye to points cross the fence's middle plane:
    whether they do, and there the texel column and row."""
    cx, cy, turn, (hx, _), (_, top) = FENCE
    c, s = np.cos(turn), np.sin(turn)
    e = eye()
    normal = np.array([-s, c, 0.0])
    d = points - e
    t = (np.array([cx, cy, 0.0]) - e) @ normal / (d @ normal)
    hit = e + t[:, None] * d
    u = (hit - np.array([cx, cy, 0.0])) @ np.array([c, s, 0.0])
    crosses = (t > 0) & (t < 1) & (np.abs(u) < hx) & (hit[:, 2] > 0) & (hit[:, 2] < top)
    return crosses, (u + hx) / (2 * hx) * 64, (1 - hit[:, 2] / top) * 64


def check_fence():
    """The fence's wood covers the floor; its gaps show the floor behind."""
    points = floor_samples(5.0, 0.02)
    px, front = project(points)
    inside = front & (px[:, 0] >= 1) & (px[:, 0] < width - 1) & (px[:, 1] >= 1) & \
        (px[:, 1] < height - 1)
    points, px = points[inside], px[inside].astype(int)
    crosses, col, row = fence_texels(points)
    # Texels a texel and a half from every edge of the pattern: filtering
    # and the face's thickness leave them on their side of the cut.
    def band(v, spans):
        on = np.zeros(len(v), bool)
        near = np.zeros(len(v), bool)
        for a, b in spans:
            on |= (v >= a) & (v < b)
            near |= (np.abs(v - a) < 1.5) | (np.abs(v - b) < 1.5)
        return on, near
    slat, near_slat = band(col, FENCE_SLATS)
    rail, near_rail = band(row, FENCE_RAILS)
    clear = crosses & ~near_slat & ~near_rail & (row > 1.5) & (row < 62.5)
    lit = np.ones(len(points), bool)
    for box in BOXES:
        lit &= ~ray_hits_box(np.broadcast_to(light, points.shape), points, box)
    behind = np.ones(len(points), bool)
    for box in (CRATE, COLUMN):
        behind &= ~ray_hits_box(np.broadcast_to(eye(), points.shape), points, box)
    tile = light_tile(points)
    values = luminance[px[:, 1], px[:, 0]]
    gap = clear & ~slat & ~rail & lit & behind
    wood = clear & slat & ~rail
    # The floor in full view around the fence, for comparison.
    around = ~crosses & lit & behind & \
        (np.hypot(points[:, 0] - FENCE[0], points[:, 1] - FENCE[1]) < 2.0)
    for name, pick in (('gap', gap), ('wood', wood), ('open floor', around)):
        for on_tile in (True, False):
            if np.count_nonzero(pick & (tile == on_tile)) < 20:
                return False, 'too few %s pixels over %s tiles' % (
                    name, 'light' if on_tile else 'dark')
    med = {(n, t): np.median(values[p & (tile == t)]) for n, p in
           (('gap', gap), ('wood', wood), ('open', around)) for t in (True, False)}
    rgb = picture[px[:, 1], px[:, 0]]
    warm = np.median(rgb[wood, 0] - rgb[wood, 2])
    ok = abs(med['gap', True] - med['open', True]) < 0.15 * med['open', True] and \
        abs(med['gap', False] - med['open', False]) < 0.15 * med['open', True] and \
        abs(med['wood', True] - med['wood', False]) < 0.1 * med['wood', True] and warm > 15
    return ok, ('gaps over light / dark tiles %.1f / %.1f (open floor %.1f / %.1f), '
                'wood %.1f / %.1f, wood red less blue %.1f') % (
        med['gap', True], med['gap', False], med['open', True], med['open', False],
        med['wood', True], med['wood', False], warm)


def glass_pixels(z0, z1):
    """Pixels where the eye's rays cross the glass box's upright faces
    between two heights, with the faces' points (corners kept clear)."""
    cx, cy, (hx, hy) = GLASS[0], GLASS[1], GLASS[3]
    e = eye()
    g = np.linspace(-0.8, 0.8, 41)
    z = np.linspace(z0, z1, 41)
    a, h = np.meshgrid(g, z)
    a, h = a.ravel(), h.ravel()
    faces = [np.stack([cx + a * hx, np.full_like(a, cy + side * hy), h], axis=1)
             for side in (-1, 1)] + \
        [np.stack([np.full_like(a, cx + side * hx), cy + a * hy, h], axis=1) for side in (-1, 1)]
    points = np.concatenate(faces)
    # A face is seen when the eye lies on its outer side.
    outward = np.concatenate([np.tile(n, (len(a), 1)) for n in
                              ([0, -1, 0], [0, 1, 0], [-1, 0, 0], [1, 0, 0])])
    seen = np.einsum('ij,ij->i', e - points, outward) > 0
    for box in (CRATE, COLUMN, FENCE):
        seen &= ~ray_hits_box(np.broadcast_to(e, points.shape), points, box)
    px, front = project(points[seen])
    keep = front & (px[:, 0] >= 0) & (px[:, 0] < width) & (px[:, 1] >= 0) & (px[:, 1] < height)
    return px[keep].astype(int)


def check_glass():
    """The glass tints what lies behind it, without hiding it: its faces are
    bluer than the scene just above the box, and less blue than the glass
    itself."""
    through = glass_pixels(0.35, 1.0)
    cx, cy = GLASS[0], GLASS[1]
    above = np.array([(cx + dx, cy + dy, z) for dx in np.linspace(-0.3, 0.3, 13)
                      for dy in np.linspace(-0.3, 0.3, 13) for z in (1.25, 1.3, 1.35)])
    over, front = project(above)
    over = over[front].astype(int)
    if len(through) < 50 or len(over) < 50:
        return False, 'too few pixels (%d through the glass, %d above it)' % (
            len(through), len(over))
    rgb = picture[through[:, 1], through[:, 0]]
    behind = picture[over[:, 1], over[:, 0]]
    tint = np.median(rgb[:, 2] - rgb[:, 0]) - np.median(behind[:, 2] - behind[:, 0])
    ratio = np.median(rgb[:, 2]) / max(np.median(rgb[:, 0]), 1)
    glass_ratio = GLASS_COLOUR[2] / GLASS_COLOUR[0]
    ok = tint > 8 and ratio < 1 + 0.5 * (glass_ratio - 1)
    return ok, 'blue less red %.1f above the scene behind; blue / red %.2f (glass %.2f)' % (
        tint, ratio, glass_ratio)


def board_grid(x0, x1, z0, z1, n):
    """Points of the sign board's plane over an x and z range, n x n."""
    x, z = np.meshgrid(np.linspace(x0, x1, n), np.linspace(z0, z1, n))
    return np.stack([x.ravel(), np.full(x.size, SIGN_BOARD[1]), z.ravel()], axis=1)


def pixels_of(points):
    """The frame's pixels (x, y) where points in front of the eye land."""
    px, front = project(points)
    keep = front & (px[:, 0] >= 0) & (px[:, 0] < width) & (px[:, 1] >= 0) & (px[:, 1] < height)
    return px[keep].astype(int)


def check_not_saturated():
    """Apart from the self-lit board, next to nothing is white."""
    (x0, x1), _, (z0, z1) = SIGN_BOARD
    board = np.zeros((height, width), bool)
    px = pixels_of(board_grid(x0 - 0.02, x1 + 0.02, z0 - 0.02, z1 + 0.02, 400))
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            board[np.clip(px[:, 1] + dy, 0, height - 1), np.clip(px[:, 0] + dx, 0, width - 1)] = True
    white = np.mean(np.all(picture >= 250, axis=2) & ~board)
    return white < 0.02, '%.2f %% of the pixels white besides the sign\'s board' % (100 * white)


def check_sign():
    """The self-lit board shines white in the adapted exposure, and blooms:
    the sky just above it is brighter than the sky's own colour, which it
    is again farther up."""
    (x0, x1), _, (z0, z1) = SIGN_BOARD
    board = pixels_of(board_grid(x0 + 0.1, x1 - 0.1, z0 + 0.1, z1 - 0.1, 21))
    above = pixels_of(board_grid(x0 + 0.2, x1 - 0.2, z1 + 0.1, z1 + 0.2, 21))
    far = pixels_of(board_grid(x0 + 0.2, x1 - 0.2, z1 + 1.1, z1 + 1.2, 21))
    if len(board) < 100 or len(above) < 100 or len(far) < 100:
        return False, 'too few pixels (%d of the board, %d above it, %d farther up)' % (
            len(board), len(above), len(far))
    sky = final_pass(SKY) @ np.array([0.299, 0.587, 0.114])
    lit = np.median(luminance[board[:, 1], board[:, 0]])
    halo = np.median(luminance[above[:, 1], above[:, 0]]) - sky
    beyond = np.median(luminance[far[:, 1], far[:, 0]]) - sky
    ok = lit >= 250 and halo >= 10 and abs(beyond) <= 3
    return ok, 'board %.1f, sky above it %+.1f and farther up %+.1f over the sky\'s %.1f' % (
        lit, halo, beyond, sky)


def check_quality():
    q = subprocess.run(['identify', '-format', '%Q', shot], capture_output=True, text=True)
    return q.stdout.strip() == '100', 'quality ' + q.stdout.strip()


CHECKS = [check_quality, check_not_saturated, check_crate_shadow, check_sky, check_fence,
          check_glass, check_sign]

if len(sys.argv) > 3:
    def check_same_frame():
        other = np.asarray(Image.open(sys.argv[3]).convert('RGB'), dtype=float)
        if other.shape != picture.shape:
            return False, 'sizes %s and %s' % (picture.shape, other.shape)
        worst = np.abs(other - picture).max()
        return worst <= 2, 'largest difference %d' % worst
    CHECKS.append(check_same_frame)

failed = 0
for check in CHECKS:
    ok, text = check()
    print(('ok' if ok else 'FAILED') + ': ' + check.__name__ + ': ' + text)
    failed += not ok
sys.exit(1 if failed else 0)
