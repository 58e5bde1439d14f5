"""Gravitational potential energy of a particle set by direct summation,
with the cubic-spline softening of Vortan's gravity: Newtonian beyond
h = 2.8 eps, and within it the potential of a point mass smeared over the
spline kernel of support h."""

import numpy as np

SOFTENING_SUPPORT = 2.8


def spline_potential(r, h):
    """Potential of a unit mass with G = 1 at distance r (array), support h."""
    r = np.asarray(r, dtype=float)
    if h <= 0:
        with np.errstate(divide="ignore"):
            return -1.0 / r
    u = r / h
    inner = (16.0 / 3) * u**2 - (48.0 / 5) * u**4 + (32.0 / 5) * u**5 - 14.0 / 5
    with np.errstate(divide="ignore"):
        outer = 1.0 / (15 * u) + (32.0 / 3) * u**2 - 16 * u**3 + (48.0 / 5) * u**4 - (32.0 / 15) * u**5 - 16.0 / 5
        newton = -1.0 / r
    return np.where(u < 0.5, inner / h, np.where(u < 1, outer / h, newton))


def potential_energy(pos, mass, G, eps):
    """(1/2) sum over pairs i != j of m_i m_j G phi(|x_i - x_j|), with the
    softening eps of all particles."""
    pos = np.asarray(pos, dtype=float)
    mass = np.asarray(mass, dtype=float)
    h = SOFTENING_SUPPORT * eps
    chunk = max(1, 4000000 // max(1, len(mass)))  # rows per block of pair distances
    total = 0.0
    for a in range(0, len(mass), chunk):
        b = min(a + chunk, len(mass))
        d = pos[a:b, None, :] - pos[None, :, :]
        r = np.sqrt((d * d).sum(axis=2))
        phi = spline_potential(r, h)
        phi[np.arange(b - a), np.arange(a, b)] = 0.0  # no self-energy
        total += float(mass[a:b] @ phi @ mass)
    return 0.5 * G * total
