// Compile-time real functions for building the decoder's fixed-point tables: the tables are
// constants of the program, so the decoder itself runs no floating point.
#pragma once

namespace cx {

constexpr double kPi = 3.14159265358979323846;

constexpr double abs(double x) { return x < 0 ? -x : x; }

constexpr double sqrt(double x) {
  if (x <= 0) return 0;
  double r = x > 1 ? x : 1;
  for (int i = 0; i < 200; ++i) {
    double n = 0.5 * (r + x / r);
    if (n == r) break;
    r = n;
  }
  return r;
}

constexpr double cbrt(double x) {
  if (x == 0) return 0;
  double r = x > 1 ? x : 1;
  for (int i = 0; i < 400; ++i) {
    double n = (2 * r + x / (r * r)) / 3;
    if (n == r) break;
    r = n;
  }
  return r;
}

constexpr double exp(double x) {
  // exp(x) = exp(x / 2^k)^(2^k) with a short series for the reduced argument.
  int k = 0;
  while (abs(x) > 0.5) {
    x /= 2;
    ++k;
  }
  double term = 1, sum = 1;
  for (int n = 1; n < 30; ++n) {
    term *= x / n;
    sum += term;
  }
  for (int i = 0; i < k; ++i) sum *= sum;
  return sum;
}

constexpr double exp2(double x) { return exp(x * 0.69314718055994530942); }

// sin and cos by reduction to [-pi, pi] and a series.
constexpr double reduce(double x) {
  double two_pi = 2 * kPi;
  long k = static_cast<long>(x / two_pi);
  x -= k * two_pi;
  if (x > kPi) x -= two_pi;
  if (x < -kPi) x += two_pi;
  return x;
}
constexpr double sin(double x) {
  x = reduce(x);
  double term = x, sum = x;
  for (int n = 1; n < 40; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
constexpr double cos(double x) { return sin(x + kPi / 2); }

// Modified Bessel function of the first kind, order 0.
constexpr double bessel_i0(double x) {
  double term = 1, sum = 1;
  for (int k = 1; k < 100; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < sum * 1e-18) break;
  }
  return sum;
}

}  // namespace cx
