"""The softened gravity of a cubic-spline mass, derived here from its density
alone: enclosed mass and potential by exact polynomial integration (Gauss's
law), derivative factors from the density and its slope. Shares nothing with
the C++ kernels but the kernel's definition: a unit mass spread as the cubic
spline W over radius h, Newtonian beyond h. Accelerations carry no G.
"""
import numpy as np
from numpy.polynomial import Polynomial as P

U = P([0, 1])
# W(u) with u = r/h, normalised to unit mass within u = 1 (h = 1)
W_IN = (8 / np.pi) * P([1, 0, -6, 6])        # u < 1/2
W_OUT = (8 / np.pi) * 2 * (1 - U) ** 3       # 1/2 <= u < 1

_M_IN = (4 * np.pi * U**2 * W_IN).integ()
_M_OUT = (4 * np.pi * U**2 * W_OUT).integ()
_M_OUT = _M_OUT - _M_OUT(0.5) + _M_IN(0.5)
# integral of 4 pi u W du, the outer part of the potential
_I_IN = (4 * np.pi * U * W_IN).integ()
_I_OUT = (4 * np.pi * U * W_OUT).integ()
TOTAL_MASS = _M_OUT(1.0)


def enclosed(u):
    """Mass fraction within u (1 beyond u = 1)."""
    u = np.asarray(u, dtype=float)
    return np.where(u < 0.5, _M_IN(u), np.where(u < 1, _M_OUT(np.minimum(u, 1)), 1.0))


def density(u):
    """W(u), h = 1."""
    u = np.asarray(u, dtype=float)
    return np.where(u < 0.5, W_IN(u), np.where(u < 1, W_OUT(u), 0.0))


def density_slope(u):
    u = np.asarray(u, dtype=float)
    return np.where(u < 0.5, W_IN.deriv()(u), np.where(u < 1, W_OUT.deriv()(u), 0.0))


def force_factor(r, h):
    """f with acceleration m f d for a source at offset d, |d| = r > 0."""
    r = np.asarray(r, dtype=float)
    return enclosed(r / h) / r**3


def potential(r, h):
    """Potential per unit source mass at distance r (r = 0 allowed)."""
    r = np.asarray(r, dtype=float)
    u = r / h
    outer_shells = np.where(u < 0.5, _I_IN(0.5) - _I_IN(u) + _I_OUT(1) - _I_OUT(0.5),
                            np.where(u < 1, _I_OUT(1) - _I_OUT(np.minimum(u, 1)), 0.0))
    inner_over_u = np.where(u < 0.5, (_M_IN // U)(u), enclosed(u) / np.where(u > 0, u, 1))
    return np.where(u < 1, -(inner_over_u + outer_shells) / h, -1 / np.where(r > 0, r, 1))


def derivative_factors(r, h):
    """g1 = phi'/r, g2 = g1'/r, g3 = g2'/r of the potential of a unit mass, and
    for each the sum of the magnitudes of its terms: the terms cancel towards
    r = 0, so that sum bounds the rounding error of this evaluation."""
    r = np.asarray(r, dtype=float)
    u = r / h
    m = enclosed(u)
    rho = density(u) / h**3
    drho = density_slope(u) / h**4
    terms = ([-m / r**3],
             [-4 * np.pi * rho / r**2, 3 * m / r**5],
             [-4 * np.pi * drho / r**3, 20 * np.pi * rho / r**4, -15 * m / r**7])
    return [sum(t) for t in terms], [sum(abs(x) for x in t) for t in terms]


def acceleration(d, m, h):
    """Summed attraction at the origin of masses m at offsets d (n x 3), each softened with h."""
    d = np.atleast_2d(np.asarray(d, dtype=float))
    r = np.sqrt((d**2).sum(axis=1))
    f = np.asarray(m, dtype=float) * force_factor(r, h)
    return (f[:, None] * d).sum(axis=0)
