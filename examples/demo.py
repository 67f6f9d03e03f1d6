"""nexel from Python: both searches on a built-in copper crystal.

Positions and cell go in as NumPy arrays (any object with __dlpack__ works);
results come back as DLPack tensors that numpy.from_dlpack imports without
a copy.
"""

import numpy as np

import nexel

# Face-centred cubic copper, 4 x 4 x 4 conventional cells, atoms shaken a little.
a = 3.61
basis = np.array([[0.0, 0.0, 0.0], [0.5, 0.5, 0.0], [0.5, 0.0, 0.5], [0.0, 0.5, 0.5]])
cells = np.array([(i, j, k) for i in range(4) for j in range(4) for k in range(4)], dtype=float)
xyz = ((cells[:, None, :] + basis[None]) * a).reshape(-1, 3)
xyz += np.random.default_rng(0).normal(scale=0.05, size=xyz.shape)
box = np.array([4 * a, 4 * a, 4 * a])
print(f"nexel {nexel.__version__}: {len(xyz)} Cu atoms in a {box[0]:.2f} A cubic box")

indices, dist2 = nexel.knearest(xyz, box, 12)
indices, distances = np.from_dlpack(indices), np.sqrt(np.from_dlpack(dist2))
print(f"\nknearest(k=12): indices {indices.shape} {indices.dtype}, distances {distances.shape}")
print(f"  atom 0's neighbours: {indices[0].tolist()}")
print(f"  mean nearest-neighbour distance {distances.mean():.3f} A (ideal a/sqrt(2) = {a / np.sqrt(2):.3f} A)")

i, j, S, d2 = (np.from_dlpack(t) for t in nexel.pairs_within(xyz, box, 3.0, half=True))
print(f"\npairs_within(cutoff=3.0, half=True): {len(i)} pairs, {2 * len(i) / len(xyz):.1f} per atom")
crossing = np.any(S != 0, axis=1)
print(f"  {crossing.sum()} pairs cross the periodic boundary, e.g. i={i[crossing][0]} "
      f"j={j[crossing][0]} S={S[crossing][0].tolist()} d={np.sqrt(d2[crossing][0]):.3f} A")
print(f"\nGPU available: {nexel.gpu_available()}")
