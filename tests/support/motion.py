"""Known truth for tracking: textured ellipsoidal grains, each moved rigidly,
with both scans rendered from the grains' own description (partial volume by
supersampling each voxel), never one scan resampled from the other."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

# Subsamples per voxel along each axis: 27 per voxel.
SUPER = 3
BACKGROUND = 0.0
GRAIN = 0.7


def rigid(turn: np.ndarray[Any, Any], shift: Any, about: Any) -> Callable[[Grain], None]:
    """The motion of a whole sample, x -> about + shift + turn (x - about), as each grain's own."""

    def move(g: Grain) -> None:
        g.turn = turn
        g.shift = np.asarray(shift, np.float64) + (turn - np.eye(3)) @ (g.centre - np.asarray(about, np.float64))

    return move


def rotation(vector_deg: Any) -> np.ndarray[Any, Any]:
    """The matrix on (z, y, x) coordinates of the rotation whose vector (z, y, x
    components, degrees) is given, right-handed in the (x, y, z) frame."""
    from scipy.spatial.transform import Rotation

    v = np.radians(np.asarray(vector_deg, np.float64))[::-1]
    return Rotation.from_rotvec(v).as_matrix()[::-1, ::-1].copy()


@dataclass
class Grain:
    centre: np.ndarray[Any, Any]  # (z, y, x) in scan 0
    semi: np.ndarray[Any, Any]  # semi-axes
    frame: np.ndarray[Any, Any]  # columns: directions of the semi-axes
    waves: np.ndarray[Any, Any]  # (m, 3) wave vectors of the texture, body frame, radians per voxel
    phases: np.ndarray[Any, Any]
    turn: np.ndarray[Any, Any] = field(default_factory=lambda: np.eye(3))  # rotation about the centre
    shift: np.ndarray[Any, Any] = field(default_factory=lambda: np.zeros(3))  # translation of the centre

    def body(self, x: np.ndarray[Any, Any], moved: bool) -> np.ndarray[Any, Any]:
        """Body-frame coordinates of the points x (..., 3) of scan 0 or 1."""
        d = x - self.centre - (self.shift if moved else 0.0)
        if moved:
            d = d @ self.turn  # R^T d, row-wise
        return d @ self.frame

    def inside(self, p: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        return ((p / self.semi) ** 2).sum(axis=-1) <= 1.0

    def texture(self, p: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        return GRAIN + 0.12 * np.cos(p @ self.waves.T + self.phases).sum(axis=-1)

    def reach(self) -> float:
        return float(self.semi.max())


def textured_grain(rng: np.random.Generator, centre: Any, semi: Any, waves: int = 6) -> Grain:
    from scipy.spatial.transform import Rotation

    directions = rng.normal(size=(waves, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    wavelengths = rng.uniform(4.0, 9.0, size=waves)
    return Grain(
        centre=np.asarray(centre, np.float64),
        semi=np.asarray(semi, np.float64),
        frame=Rotation.random(random_state=rng).as_matrix(),
        waves=directions * (2 * np.pi / wavelengths)[:, None],
        phases=rng.uniform(0, 2 * np.pi, size=waves),
    )


def _box(g: Grain, moved: bool, shape: tuple[int, ...]) -> tuple[slice, ...] | None:
    c = g.centre + (g.shift if moved else 0.0)
    r = g.reach() + 1
    lo = np.maximum(np.floor(c - r).astype(int), 0)
    hi = np.minimum(np.ceil(c + r).astype(int) + 1, shape)
    if (hi <= lo).any():
        return None
    return tuple(slice(a, b) for a, b in zip(lo, hi))


def _render(grains: list[Grain], shape: tuple[int, int, int], moved: bool) -> tuple[Any, Any]:
    """Each voxel's mean over its cube: exact for voxels wholly inside a grain
    (a cosine's mean over a cube is the cosine at the centre times a sinc per
    axis), SUPER^3 subsamples for the voxels that the surface may cross."""
    grey = np.full(shape, BACKGROUND, np.float64)
    labels = np.zeros(shape, np.uint32)
    offsets = (np.arange(SUPER) + 0.5) / SUPER - 0.5
    sub = np.stack(np.meshgrid(offsets, offsets, offsets, indexing="ij"), axis=-1).reshape(-1, 3)
    for k, g in enumerate(grains, start=1):
        box = _box(g, moved, shape)
        if box is None:
            continue
        axes = [np.arange(s.start, s.stop, dtype=np.float64) for s in box]
        centres = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
        p = g.body(centres, moved)
        q = np.sqrt(((p / g.semi) ** 2).sum(axis=-1))
        labels[box][q <= 1.0] = k
        shell = 0.87 / g.semi.min()
        inner = q < 1.0 - shell
        edge = (q >= 1.0 - shell) & (q <= 1.0 + shell)
        # The texture's wave vectors on the scan's axes, and each one's mean over a voxel.
        b = (g.turn if moved else np.eye(3)) @ g.frame
        kx = g.waves @ b.T
        damping = np.prod(np.sinc(kx / (2 * np.pi)), axis=1)
        value = np.zeros(q.shape)
        value[inner] = GRAIN - BACKGROUND + 0.12 * (np.cos(p[inner] @ g.waves.T + g.phases) * damping).sum(axis=-1)
        points = g.body(centres[edge][:, None, :] + sub, moved)
        value[edge] = np.where(g.inside(points), g.texture(points) - BACKGROUND, 0.0).mean(axis=-1)
        grey[box] += value
    return labels, grey


@dataclass
class Scene:
    labels0: np.ndarray[Any, Any]
    labels1: np.ndarray[Any, Any]
    grey0: np.ndarray[Any, Any]
    grey1: np.ndarray[Any, Any]
    grains: list[Grain]

    def truth(self) -> dict[str, np.ndarray[Any, Any]]:
        """Per label 1..n: the displacement of the labelled centre (voxels) and
        the rotation vector (degrees), as the tracker reports them."""
        from scipy import ndimage

        from voxelworks.motion import rotation_vectors

        n = len(self.grains)
        m = np.array(ndimage.center_of_mass(np.ones_like(self.labels0), self.labels0, np.arange(1, n + 1)))
        disp = np.array([g.shift + (g.turn - np.eye(3)) @ (c - g.centre) for g, c in zip(self.grains, m)])
        rot = rotation_vectors(np.array([g.turn for g in self.grains]))
        return {"displacement": disp, "rotation": rot, "turn": np.array([g.turn for g in self.grains])}


def scene(grains: list[Grain], shape: tuple[int, int, int], rng: np.random.Generator, noise: float = 0.02) -> Scene:
    """Both scans of the grains; noise is a share of the contrast between grain and background."""
    labels0, grey0 = _render(grains, shape, False)
    labels1, grey1 = _render(grains, shape, True)
    sigma = noise * (GRAIN - BACKGROUND)
    grey0 = (grey0 + rng.normal(0, sigma, shape)).astype(np.float32)
    grey1 = (grey1 + rng.normal(0, sigma, shape)).astype(np.float32)
    return Scene(labels0, labels1, grey0, grey1, grains)


def packing(
    rng: np.random.Generator,
    shape: tuple[int, int, int],
    count: int,
    semi: tuple[float, float, float] = (14.0, 10.5, 7.0),
    max_shift: float = 5.0,
    max_angle: float = 10.0,
    gap: float = 2.0,
    motion: Callable[[Grain], None] | None = None,
    first: Sequence[Grain] = (),
) -> list[Grain]:
    """Up to `count` grains (after those of `first`) that overlap in neither
    scan (kept `gap` apart), each moved by its own random translation (each
    component within +-max_shift) and rotation (random axis, angle up to
    max_angle degrees), or by `motion(grain)`, and inside the volume in both
    scans."""
    size = np.array(shape, np.float64)
    grains: list[Grain] = list(first)
    count += len(grains)
    r = max(semi)
    # Points filling a grain grown by the gap, in its body frame.
    step = np.arange(-r - gap, r + gap + 0.5, 1.0)
    cloud = np.stack(np.meshgrid(step, step, step, indexing="ij"), axis=-1).reshape(-1, 3)
    cloud = cloud[((cloud / (np.asarray(semi) + gap)) ** 2).sum(axis=1) <= 1.0]
    # The grains near a point of either scan, by cells of the distance beyond
    # which two grains cannot touch (many grains are placed in large volumes).
    reach = 2 * (r + gap)
    cells: tuple[dict[tuple[int, ...], list[Grain]], ...] = ({}, {})

    def file(h: Grain) -> None:
        for moved, table in enumerate(cells):
            key = tuple(np.floor((h.centre + (h.shift if moved else 0.0)) / reach).astype(int))
            table.setdefault(key, []).append(h)

    def near(point: np.ndarray[Any, Any], moved: bool) -> list[Grain]:
        key = np.floor(point / reach).astype(int)
        table = cells[int(moved)]
        found: list[Grain] = []
        for dz in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    found += table.get((int(key[0] + dz), int(key[1] + dy), int(key[2] + dx)), [])
        return found

    for h in grains:
        file(h)
    for _ in range(400 * count):
        if len(grains) == count:
            break
        g = textured_grain(rng, rng.uniform(r + 2, size - r - 3), semi)
        g.shift = rng.uniform(-max_shift, max_shift, 3)
        axis = rng.normal(size=3)
        g.turn = rotation(axis / np.linalg.norm(axis) * rng.uniform(0, max_angle))
        if motion is not None:
            motion(g)
        if ((g.centre + g.shift - r - 2) < 0).any() or ((g.centre + g.shift + r + 3) > size).any():
            continue
        clash = False
        for moved in (False, True):
            b = (g.turn if moved else np.eye(3)) @ g.frame
            pts = cloud @ b.T + g.centre + (g.shift if moved else 0.0)
            for h in near(g.centre + (g.shift if moved else 0.0), moved):
                far = np.linalg.norm(g.centre - h.centre + ((g.shift - h.shift) if moved else 0.0))
                if far > 2 * (r + gap):
                    continue
                if h.inside(h.body(pts, moved)).any():
                    clash = True
                    break
            if clash:
                break
        if not clash:
            grains.append(g)
            file(g)
    return grains
