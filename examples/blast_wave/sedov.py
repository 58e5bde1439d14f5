"""The self-similar point explosion in a cold uniform gas (spherical, ideal
gas of adiabatic index gamma): energy E released at t = 0 in gas of density
rho0 drives a strong shock to the radius

    R(t) = xi0(gamma) * (E t^2 / rho0)^(1/5).

Behind it, with xi = r / R and the shock speed U = dR/dt = 2 R / (5 t),

    v = U f(xi),   rho = rho0 g(xi),   p = rho0 U^2 h(xi),

where f, g, h solve the similarity form of the Euler equations

    (f - xi) g' + g f' + 2 f g / xi = 0                (mass)
    (f - xi) f' + h' / g = 3 f / 2                     (momentum)
    (f - xi) (h'/h - gamma g'/g) = 3                   (entropy of each element)

from the strong-shock values f = 2/(gamma+1), g = (gamma+1)/(gamma-1),
h = 2/(gamma+1) at xi = 1 inwards to the centre. The constant follows from
the energy integral

    E = 4 pi rho0 U^2 R^3 I,  I = int_0^1 (g f^2 / 2 + h / (gamma-1)) xi^2 dxi
    =>  xi0 = (25 / (16 pi I))^(1/5).

Only numpy is needed."""

import functools

import numpy as np


def _rhs(s, y, gamma):
    """d/ds of (f, ln g, ln h) with s = ln xi."""
    xi = np.exp(s)
    f, lg, lh = y
    g, h = np.exp(lg), np.exp(lh)
    a = f - xi
    fp = (3 - 2 * gamma * f / xi - 1.5 * a * f * g / h) / (gamma - a * a * g / h)
    gp_over_g = (-2 * f / xi - fp) / a
    hp_over_h = g * (1.5 * f - a * fp) / h
    return np.array([xi * fp, xi * gp_over_g, xi * hp_over_h])


XI_JOIN = 0.02


@functools.lru_cache(maxsize=8)
def _shocked_shell(gamma, steps):
    """ln xi (descending, uniform) and f, g, h from the shock in to XI_JOIN,
    by fourth-order Runge-Kutta in ln xi."""
    s = np.linspace(0.0, np.log(XI_JOIN), steps + 1)
    ds = s[1] - s[0]
    y = np.array([2 / (gamma + 1), np.log((gamma + 1) / (gamma - 1)), np.log(2 / (gamma + 1))])
    out = np.empty((steps + 1, 3))
    out[0] = y
    for k in range(steps):
        k1 = _rhs(s[k], y, gamma)
        k2 = _rhs(s[k] + ds / 2, y + ds / 2 * k1, gamma)
        k3 = _rhs(s[k] + ds / 2, y + ds / 2 * k2, gamma)
        k4 = _rhs(s[k] + ds, y + ds * k3, gamma)
        y = y + ds / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        out[k + 1] = y
    return s, out[:, 0], np.exp(out[:, 1]), np.exp(out[:, 2])


def _core(gamma, xi, steps):
    """The central forms below XI_JOIN, matched to the shell: the inward
    integration grows a mode ~ xi^(-2/gamma) out of rounding there, while the
    flow is already f = xi/gamma, h constant, g ~ xi^(3/(gamma-1))."""
    _, f, g, h = _shocked_shell(gamma, steps)
    return xi / gamma, g[-1] * (xi / XI_JOIN) ** (3 / (gamma - 1)), np.full_like(xi, h[-1])


def similarity_profiles(gamma=5.0 / 3, steps=2000):
    """(xi, f, g, h) on 0 <= xi <= 1, ascending in xi; `steps` Runge-Kutta
    steps over the shell (even, for Simpson's rule in `integral`)."""
    s, f, g, h = _shocked_shell(gamma, steps)
    core = np.linspace(0.0, XI_JOIN, 200, endpoint=False)
    fc, gc, hc = _core(gamma, core, steps)
    return (np.concatenate([core, np.exp(s[::-1])]), np.concatenate([fc, f[::-1]]), np.concatenate([gc, g[::-1]]),
            np.concatenate([hc, h[::-1]]))


def integral(func, gamma=5.0 / 3, steps=2000):
    """int_0^1 func(xi, f, g, h) dxi: Simpson's rule in ln xi over the shell,
    the central forms below it."""
    s, f, g, h = _shocked_shell(gamma, steps)
    xi = np.exp(s)
    y = func(xi, f, g, h) * xi
    w = np.ones(s.size)
    w[1:-1:2], w[2:-1:2] = 4, 2
    shell = -(s[1] - s[0]) / 3 * np.dot(w, y)
    xc = np.linspace(0.0, XI_JOIN, 4001)
    fc, gc, hc = _core(gamma, xc, steps)
    yc = func(xc, fc, gc, hc)
    core = (xc[1] - xc[0]) / 3 * (yc[0] + yc[-1] + 4 * yc[1:-1:2].sum() + 2 * yc[2:-1:2].sum())
    return float(shell + core)


def energy_integral(gamma=5.0 / 3):
    """I = int_0^1 (g f^2 / 2 + h / (gamma-1)) xi^2 dxi."""
    return integral(lambda xi, f, g, h: (0.5 * g * f * f + h / (gamma - 1)) * xi * xi, gamma)


def xi0(gamma=5.0 / 3):
    """The constant of the shock radius: R = xi0 (E t^2 / rho0)^(1/5)."""
    return (25 / (16 * np.pi * energy_integral(gamma))) ** 0.2


def shock_radius(t, energy, rho0, gamma=5.0 / 3):
    return xi0(gamma) * (energy * np.asarray(t, dtype=float) ** 2 / rho0) ** 0.2


def solution(r, t, energy, rho0, gamma=5.0 / 3):
    """Density, radial velocity and pressure at radii r and time t > 0; the
    undisturbed cold gas ahead of the shock. Between the integration points
    f, ln g and ln h are interpolated in ln xi."""
    r = np.asarray(r, dtype=float)
    R = shock_radius(t, energy, rho0, gamma)
    U = 0.4 * R / t
    x = r / R
    f = np.zeros_like(x)
    g = np.ones_like(x)
    h = np.zeros_like(x)
    s, fs, gs, hs = _shocked_shell(gamma, 2000)
    shell = (x >= XI_JOIN) & (x < 1)
    ls = np.log(x[shell])
    f[shell] = np.interp(ls, s[::-1], fs[::-1])
    g[shell] = np.exp(np.interp(ls, s[::-1], np.log(gs[::-1])))
    h[shell] = np.exp(np.interp(ls, s[::-1], np.log(hs[::-1])))
    core = x < XI_JOIN
    f[core], g[core], h[core] = _core(gamma, x[core], 2000)
    return rho0 * g, U * f, rho0 * U * U * h
