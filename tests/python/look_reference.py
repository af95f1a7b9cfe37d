"""The look figures in numpy: the reference the runtime's kelto.look_figures
is checked against (the way the look report measured them before the
runtime did), and the halo figure written out the same way."""

import numpy as np

FIGURES = ("chroma", "shadow", "clip", "noise", "detail", "halo")
# A spread before under this is the rounding of a flat area's box means.
NO_SPREAD = 1e-9


def lab(rgb):
    """CIELAB L*, a*, b* (D65) of sRGB bytes, in double precision."""
    c = rgb.astype(np.float64) / 255.0
    linear = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    m = np.array(
        [
            [0.4124564, 0.3575761, 0.1804375],
            [0.2126729, 0.7151522, 0.0721750],
            [0.0193339, 0.1191920, 0.9503041],
        ]
    )
    xyz = linear @ m.T / np.array([0.95047, 1.0, 1.08883])
    delta = 6.0 / 29.0
    f = np.where(xyz > delta**3, np.cbrt(xyz), xyz / (3 * delta**2) + 4.0 / 29.0)
    L = 116.0 * f[..., 1] - 16.0
    a = 500.0 * (f[..., 0] - f[..., 1])
    b = 200.0 * (f[..., 1] - f[..., 2])
    return L, a, b


def box_mean(plane, size):
    """Mean over size x size boxes, for each box that fits in the plane (the
    result is smaller by size - 1 in each direction)."""
    s = np.zeros((plane.shape[0] + 1, plane.shape[1] + 1))
    s[1:, 1:] = plane.cumsum(0).cumsum(1)
    total = s[size:, size:] - s[:-size, size:] - s[size:, :-size] + s[:-size, :-size]
    return total / (size * size)


def clipped_box_mean(plane, size):
    """Mean over the part inside the plane of the size x size box centred on
    each pixel (size odd)."""
    half = size // 2
    h, w = plane.shape
    s = np.zeros((h + 1, w + 1))
    s[1:, 1:] = plane.cumsum(0).cumsum(1)
    y = np.arange(h)
    x = np.arange(w)
    y0, y1 = np.maximum(y - half, 0), np.minimum(y + half, h - 1) + 1
    x0, x1 = np.maximum(x - half, 0), np.minimum(x + half, w - 1) + 1
    total = (s[y1][:, x1] - s[y0][:, x1] - s[y1][:, x0] + s[y0][:, x0])
    return total / np.outer(y1 - y0, x1 - x0)


def high_pass(L):
    """L* minus its 3x3 box mean, on the pixels with a whole box."""
    return L[1:-1, 1:-1] - box_mean(L, 3)


def band_pass(L):
    """5x5 box mean minus 33x33 box mean of L*, both centred on one pixel."""
    fine = box_mean(L, 5)
    coarse = box_mean(L, 33)
    return fine[14:-14, 14:-14] - coarse


def clipped_percent(rgb):
    return 100.0 * np.mean(np.any((rgb <= 1) | (rgb >= 254), axis=2))


def flat_blocks(L):
    """Masks the tenth of the whole 16x16 blocks (at least one) with the
    lowest L* standard deviation, on the high-pass plane's grid."""
    h, w = (L.shape[0] // 16) * 16, (L.shape[1] // 16) * 16
    if h == 0 or w == 0:
        return None
    blocks = L[:h, :w].reshape(h // 16, 16, w // 16, 16)
    spread = blocks.std(axis=(1, 3))
    count = max(1, spread.size // 10)
    # Ties broken by position, so the choice is the same on every run.
    chosen = np.argsort(spread, axis=None, kind="stable")[:count]
    mask = np.zeros((h // 16, w // 16), bool)
    mask.flat[chosen] = True
    full = np.zeros(L.shape, bool)
    full[:h, :w] = np.repeat(np.repeat(mask, 16, 0), 16, 1)
    return full[1:-1, 1:-1]


def gradient_magnitude(L):
    """Central differences, one-sided at the borders, 0 along a side of one
    pixel."""
    gy = np.gradient(L, axis=0) if L.shape[0] > 1 else np.zeros_like(L)
    gx = np.gradient(L, axis=1) if L.shape[1] > 1 else np.zeros_like(L)
    return np.sqrt(gx * gx + gy * gy)


def dilate(mask, reach):
    """Whether some pixel of mask lies within the (2 reach + 1) square
    around each pixel."""
    h, w = mask.shape
    s = np.zeros((h + 1, w + 1), np.int64)
    s[1:, 1:] = mask.astype(np.int64).cumsum(0).cumsum(1)
    y, x = np.arange(h), np.arange(w)
    y0, y1 = np.maximum(y - reach, 0), np.minimum(y + reach, h - 1) + 1
    x0, x1 = np.maximum(x - reach, 0), np.minimum(x + reach, w - 1) + 1
    return (s[y1][:, x1] - s[y0][:, x1] - s[y1][:, x0] + s[y0][:, x0]) > 0


def halo_band(L0):
    """B: pixels 3 to 12 from the nearest of the 1% strongest edges."""
    g = gradient_magnitude(L0)
    n = g.size
    rank = (99 * (n - 1) + 99) // 100
    strong = np.partition(g.ravel(), rank)[rank]
    edges = g >= strong
    return dilate(edges, 12) & ~dilate(edges, 2)


def figures(before, after):
    """The six figures for one photo, as a dict (None where a photo has no
    pixel that a figure looks at)."""
    before, after = before[..., :3], after[..., :3]
    L0, a0, b0 = lab(before)
    L1, a1, b1 = lab(after)
    C0, C1 = np.hypot(a0, b0), np.hypot(a1, b1)
    result = dict.fromkeys(FIGURES)
    coloured = C0 > 10.0
    if coloured.any():
        result["chroma"] = C1[coloured].mean() / C0[coloured].mean()
    dark = L0 < 25.0
    if dark.any():
        result["shadow"] = (L1[dark] - L0[dark]).mean()
    result["clip"] = clipped_percent(after) - clipped_percent(before)
    if min(L0.shape) >= 16:
        mask = flat_blocks(L0)
        n0 = high_pass(L0)[mask].std()
        if n0 > NO_SPREAD:
            result["noise"] = high_pass(L1)[mask].std() / n0
    if min(L0.shape) >= 33:
        d0 = band_pass(L0).std()
        if d0 > NO_SPREAD:
            result["detail"] = band_pass(L1).std() / d0
    band = halo_band(L0)
    if band.any():
        h0 = (L0 - clipped_box_mean(L0, 33))[band].std()
        if h0 > NO_SPREAD:
            result["halo"] = (L1 - clipped_box_mean(L1, 33))[band].std() / h0
    return result
