#ifndef VORTAN_DATA_SYMTENSORS_H
#define VORTAN_DATA_SYMTENSORS_H

// Symmetric 3x3 tensor stored as its six independent components in the order
// xx, xy, xz, yy, yz, zz. Plain data, so node records holding one stay
// trivially copyable.
template <typename T>
struct symtensor2
{
  enum
  {
    qXX,
    qXY,
    qXZ,
    qYY,
    qYZ,
    qZZ
  };

  T da[6];

  T &operator[](int i) { return da[i]; }
  const T &operator[](int i) const { return da[i]; }

  // m * d d^T, the second moment of a point mass m at offset d
  static symtensor2 outer(T m, const T *d)
  {
    symtensor2 r;
    r.da[qXX] = m * d[0] * d[0];
    r.da[qXY] = m * d[0] * d[1];
    r.da[qXZ] = m * d[0] * d[2];
    r.da[qYY] = m * d[1] * d[1];
    r.da[qYZ] = m * d[1] * d[2];
    r.da[qZZ] = m * d[2] * d[2];
    return r;
  }

  symtensor2 &operator+=(const symtensor2 &b)
  {
    for(int i = 0; i < 6; i++)
      da[i] += b.da[i];
    return *this;
  }
  symtensor2 &operator-=(const symtensor2 &b)
  {
    for(int i = 0; i < 6; i++)
      da[i] -= b.da[i];
    return *this;
  }

  T trace() const { return da[qXX] + da[qYY] + da[qZZ]; }

  // component (i, j) of the full matrix
  T get(int i, int j) const
  {
    static const int idx[3][3] = {{qXX, qXY, qXZ}, {qXY, qYY, qYZ}, {qXZ, qYZ, qZZ}};
    return da[idx[i][j]];
  }
};

#endif
