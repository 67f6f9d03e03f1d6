"""Whether nexel and a peer gave the same answer, allowing only the differences
that rounding explains: peers working in float32 may place a pair that lies
within rounding of the cutoff on the other side of it, or order two nearly
equidistant k-th neighbours the other way."""

import numpy as np

# Relative tolerance on squared distances: float64 peers round like nexel,
# float32 peers (freud, MDAnalysis) carry about 1e-7 of the coordinates.
EXACT = 1e-9
SINGLE = 1e-4
# Beyond this many records only the records of the first atoms are matched
# one by one; the counts are still compared in full.
MATCHED_RECORDS = 20_000_000


def _keys(i, j, S, n, half):
    """One integer per record. A half list may hold either orientation of a
    pair, so half lists are keyed by one chosen orientation: i < j, and for
    an atom and its own image the shift pointing negative first."""
    i = np.asarray(i, dtype=np.int64)
    j = np.asarray(j, dtype=np.int64)
    if half and S is None:
        i, j = np.minimum(i, j), np.maximum(i, j)
    elif half:
        S = np.asarray(S, dtype=np.int64)
        first = np.where(S[:, 0] != 0, S[:, 0], np.where(S[:, 1] != 0, S[:, 1], S[:, 2]))
        flip = (i > j) | ((i == j) & (first > 0))
        i, j = np.where(flip, j, i), np.where(flip, i, j)
        S = np.where(flip[:, None], -S, S)
    k = i * n + j
    if S is not None:
        S = np.asarray(S, dtype=np.int64) + 16
        k = k * 32768 + (S[:, 0] * 32 + S[:, 1]) * 32 + S[:, 2]
    return i, k


def pairs(ours, theirs, n, cutoff, half, tol):
    """ours, theirs: (i, j, S or None, dist2). The peer's shifts are compared
    when it reports them; without shifts a half list is matched as unordered
    pairs (peers without shifts see one image per pair)."""
    c2 = cutoff * cutoff
    with_S = theirs[2] is not None
    ia, ka = _keys(ours[0], ours[1], ours[2] if with_S else None, n, half)
    ib, kb = _keys(theirs[0], theirs[1], theirs[2], n, half)
    da = np.asarray(ours[3], dtype=np.float64)
    db = np.asarray(theirs[3], dtype=np.float64)
    near_a = np.count_nonzero(np.abs(da - c2) <= tol * c2)
    near_b = np.count_nonzero(np.abs(db - c2) <= tol * c2)
    if abs(len(ka) - len(kb)) > near_a + near_b:
        return False, f"{len(kb)} records, nexel {len(ka)}"
    first = n if len(ka) <= MATCHED_RECORDS else max(1, int(n * MATCHED_RECORDS / len(ka)))
    sa, sb = ia < first, ib < first
    ka, da, kb, db = ka[sa], da[sa], kb[sb], db[sb]
    if len(np.unique(kb)) != len(kb):
        return False, "duplicate records"
    only_a = ~np.isin(ka, kb)
    only_b = ~np.isin(kb, ka)
    off = np.count_nonzero(np.abs(da[only_a] - c2) > tol * c2) + np.count_nonzero(np.abs(db[only_b] - c2) > tol * c2)
    if off:
        return False, f"{np.count_nonzero(only_a)} missing and {np.count_nonzero(only_b)} extra records"
    order_a, order_b = np.argsort(ka), np.argsort(kb)
    common_a = np.isin(ka[order_a], kb)
    common_b = np.isin(kb[order_b], ka)
    if not close(da[order_a][common_a], db[order_b][common_b], tol, cutoff):
        return False, "distances differ"
    boundary = int(np.count_nonzero(only_a) + np.count_nonzero(only_b))
    return True, f"{boundary} records at the cutoff within rounding" if boundary else ""


def knearest(ours, theirs, tol):
    """Same neighbour set in every row, except rows whose k-th neighbour is
    tied with the next one within rounding; same squared distances slot by
    slot."""
    ia, da = ours
    ib, db = theirs
    if ia.shape != ib.shape:
        return False, f"shape {ib.shape}, nexel {ia.shape}"
    scale = float(np.sqrt(np.nanmax(da))) if da.size else 1.0
    if not close(da, db, tol, scale):
        return False, "distances differ"
    differ = np.any(np.sort(ia, axis=1) != np.sort(ib, axis=1), axis=1)
    tied = np.isclose(da[:, -1], db[:, -1], rtol=tol)
    if np.any(differ & ~tied):
        return False, f"{np.count_nonzero(differ)} rows with other neighbours"
    return True, f"{np.count_nonzero(differ)} rows differ by a tie" if differ.any() else ""


def distances(ours, theirs, tol):
    if not close(ours, theirs, tol, float(np.sqrt(np.max(ours)))):
        return False, "distances differ"
    return True, ""


def close(d2_a, d2_b, tol, scale):
    """Distances equal within tol of the length scale of the case: float32
    coordinates carry an absolute error, which dominates short distances."""
    return bool(np.all(np.abs(np.sqrt(d2_a) - np.sqrt(d2_b)) <= tol * scale))
