// Transmittance, single-scattering inscatter and sky irradiance of the atmosphere, in the
// parametrisations of render/AtmosphereConfig.h. Everything is computed in double precision.
//
// The inscatter table is the costly one (4 Mi texels): the view ray of each (r, mu) pair is
// marched once, keeping per step what does not depend on the sun (position, densities, the
// transmittance back to the viewer); each (mu_s, nu) texel then only looks up the sun's
// transmittance per step in a fine internal table.
#include <algorithm>
#include <cmath>

#include "TableGenerator.h"

namespace tablegen {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Steps of a view ray (trapezoid rule) and intervals of an optical-depth integral (Simpson).
constexpr int kViewSteps = 40;
constexpr int kDepthIntervals = 256;
// The internal table of transmittance towards the sun: rows by rho / H, columns as the output
// table's (by the distance to the top).
constexpr int kSunRows = 128;
constexpr int kSunColumns = 512;

struct Medium {
  double Rg, Rt, H;
  double HR, HM, g;
  double betaR[3], betaM[3], betaMExt[3];

  explicit Medium(const AtmosphereConfigData& c)
      : Rg(c.groundRadius), Rt(c.topRadius), H(std::sqrt(double(c.topRadius) * c.topRadius -
                                                         double(c.groundRadius) * c.groundRadius)),
        HR(c.rayleighHeight), HM(c.mieHeight), g(c.mieG) {
    for (int i = 0; i < 3; ++i) {
      betaR[i] = c.rayleighScattering[i];
      betaM[i] = c.mieScattering[i];
      betaMExt[i] = c.mieExtinction[i];
    }
  }

  double rho(double r) const { return std::sqrt(std::max(0.0, r * r - Rg * Rg)); }
  double distanceToTop(double r, double mu) const {
    return -r * mu + std::sqrt(std::max(0.0, r * r * (mu * mu - 1.0) + Rt * Rt));
  }
  double distanceToGround(double r, double mu) const {
    return -r * mu - std::sqrt(std::max(0.0, r * r * (mu * mu - 1.0) + Rg * Rg));
  }
  // Radius at distance t along the ray from r with cosine mu.
  double radiusAt(double r, double mu, double t) const {
    return std::clamp(std::sqrt(std::max(0.0, r * r + t * t + 2.0 * r * mu * t)), Rg, Rt);
  }

  // Transmittance from r along mu over the distance d (Simpson's rule).
  std::array<double, 3> transmittance(double r, double mu, double d) const {
    double sumR = 0.0, sumM = 0.0;
    const double dt = d / kDepthIntervals;
    for (int k = 0; k <= kDepthIntervals; ++k) {
      double h = radiusAt(r, mu, k * dt) - Rg;
      double w = (k == 0 || k == kDepthIntervals) ? 1.0 : (k % 2 ? 4.0 : 2.0);
      sumR += w * std::exp(-h / HR);
      sumM += w * std::exp(-h / HM);
    }
    sumR *= dt / 3.0;
    sumM *= dt / 3.0;
    std::array<double, 3> t;
    for (int c = 0; c < 3; ++c) t[c] = std::exp(-(betaR[c] * sumR + betaMExt[c] * sumM));
    return t;
  }

  // (r, mu) of the transmittance parametrisation at unit coordinates (tMu, tR).
  void transmittanceRMu(double tMu, double tR, double& r, double& mu) const {
    double rh = tR * H;
    r = std::sqrt(rh * rh + Rg * Rg);
    double dMin = Rt - r, dMax = rh + H;
    double d = dMin + tMu * (dMax - dMin);
    mu = d <= 0.0 ? 1.0 : std::clamp((H * H - rh * rh - d * d) / (2.0 * r * d), -1.0, 1.0);
  }

  double rayleighPhase(double nu) const { return 3.0 / (16.0 * kPi) * (1.0 + nu * nu); }
  double miePhase(double nu) const {
    return 3.0 / (8.0 * kPi) * (1.0 - g * g) * (1.0 + nu * nu) /
           ((2.0 + g * g) * std::pow(1.0 + g * g - 2.0 * g * nu, 1.5));
  }
};

// Transmittance towards the top of the atmosphere on a fine grid, for lookups along view rays.
class SunTransmittance {
 public:
  explicit SunTransmittance(const Medium& m) : values(size_t(kSunRows) * kSunColumns) {
    parallelFor(kSunRows, [&](int row) {
      for (int column = 0; column < kSunColumns; ++column) {
        double r, mu;
        m.transmittanceRMu(double(column) / (kSunColumns - 1), double(row) / (kSunRows - 1), r, mu);
        auto t = m.transmittance(r, mu, m.distanceToTop(r, mu));
        values[size_t(row) * kSunColumns + column] = {float(t[0]), float(t[1]), float(t[2])};
      }
    });
  }
  // The row pair and weight of radius r, and what a column lookup at r needs.
  struct Row {
    int row0;
    float rowWeight;
    double topTerm, dMin, invRange;
  };
  static Row rowFor(const Medium& m, double r) {
    double rh = m.rho(r);
    double tr = std::clamp(rh / m.H, 0.0, 1.0) * (kSunRows - 1);
    int row0 = std::min(int(tr), kSunRows - 2);
    Row out;
    out.row0 = row0;
    out.rowWeight = float(tr - row0);
    out.topTerm = m.Rt * m.Rt - r * r;
    out.dMin = m.Rt - r;
    double range = rh + m.H - out.dMin;
    out.invRange = range > 0.0 ? 1.0 / range : 0.0;
    return out;
  }
  // Transmittance from the row's radius to the top along the direction whose cosine to the
  // zenith times the radius is p (above the horizon): the distance to the top is
  // -p + sqrt(p^2 + Rt^2 - r^2).
  void lookup(const Row& row, double p, float out[3]) const {
    double d = -p + std::sqrt(p * p + row.topTerm);
    double tc = (d - row.dMin) * row.invRange;
    tc = (tc < 0.0 ? 0.0 : (tc > 1.0 ? 1.0 : tc)) * (kSunColumns - 1);
    int c0 = std::min(int(tc), kSunColumns - 2);
    float cw = float(tc - c0);
    const Rgb* a = &values[size_t(row.row0) * kSunColumns + c0];
    const Rgb* b = a + kSunColumns;
    for (int k = 0; k < 3; ++k) {
      float top = a[0][k] + (a[1][k] - a[0][k]) * cw;
      float bottom = b[0][k] + (b[1][k] - b[0][k]) * cw;
      out[k] = top + (bottom - top) * row.rowWeight;
    }
  }

 private:
  using Rgb = std::array<float, 3>;
  std::vector<Rgb> values;
};

// One view ray from (r, mu), marched once; scatter() adds up the single scattering of a sun.
class ViewRay {
 public:
  ViewRay(const Medium& m, const SunTransmittance& sun, double r, double mu, bool towardsGround)
      : sunTable(sun), r(r) {
    const double length = towardsGround ? std::max(0.0, m.distanceToGround(r, mu)) : m.distanceToTop(r, mu);
    const double dt = length / kViewSteps;
    double depthR = 0.0, depthM = 0.0, lastR = 0.0, lastM = 0.0;
    for (int k = 0; k <= kViewSteps; ++k) {
      Step& s = steps[k];
      s.t = k * dt;
      double rk = m.radiusAt(r, mu, s.t);
      double h = rk - m.Rg;
      double densR = std::exp(-h / m.HR), densM = std::exp(-h / m.HM);
      if (k > 0) {
        depthR += 0.5 * dt * (lastR + densR);
        depthM += 0.5 * dt * (lastM + densM);
      }
      lastR = densR;
      lastM = densM;
      s.row = SunTransmittance::rowFor(m, rk);
      s.minP = -m.rho(rk);
      double w = (k == 0 || k == kViewSteps) ? 0.5 * dt : dt;
      for (int c = 0; c < 3; ++c) {
        double view = std::exp(-(m.betaR[c] * depthR + m.betaMExt[c] * depthM));
        s.rayleigh[c] = float(w * densR * view * m.betaR[c]);
        s.mie[c] = float(w * densM * view * m.betaM[c]);
      }
    }
  }

  // Rayleigh and Mie single scattering (without phase functions) for a sun at mu_s with the
  // view-sun cosine nu.
  void scatter(double muS, double nu, double rayleigh[3], double mie[3]) const {
    for (int c = 0; c < 3; ++c) rayleigh[c] = mie[c] = 0.0;
    const double rMuS = r * muS;
    for (const Step& s : steps) {
      // The sun's zenith cosine at the step times the step's radius.
      const double p = rMuS + s.t * nu;
      if (p < s.minP) continue;  // below the horizon there: the planet hides the sun
      float sun[3];
      sunTable.lookup(s.row, p, sun);
      for (int c = 0; c < 3; ++c) {
        rayleigh[c] += double(s.rayleigh[c]) * sun[c];
        mie[c] += double(s.mie[c]) * sun[c];
      }
    }
  }

 private:
  struct Step {
    double t;
    double minP;
    SunTransmittance::Row row;
    float rayleigh[3];
    float mie[3];
  };
  const SunTransmittance& sunTable;
  double r;
  std::array<Step, kViewSteps + 1> steps;
};

double inscatterMuS(double t) { return std::tan((2.0 * t - 1.0 + 0.26) * 1.1) / std::tan(1.26 * 1.1); }

}  // namespace

AtmosphereTables atmosphereTables(const AtmosphereConfigData& config) {
  const Medium m(config);
  AtmosphereTables tables;

  const int tw = config.transmittanceWidth, th = config.transmittanceHeight;
  tables.transmittance.resize(size_t(tw) * th);
  parallelFor(th, [&](int j) {
    for (int i = 0; i < tw; ++i) {
      double r, mu;
      m.transmittanceRMu(double(i) / (tw - 1), double(j) / (th - 1), r, mu);
      auto t = m.transmittance(r, mu, m.distanceToTop(r, mu));
      tables.transmittance[size_t(j) * tw + i] = {float(t[0]), float(t[1]), float(t[2]), 1.0f};
    }
  });

  const SunTransmittance sun(m);

  const int nr = config.inscatterR, nmu = config.inscatterMu, nmus = config.inscatterMuS,
            nnu = config.inscatterNu;
  const int width = nnu * nmus;
  const int half = nmu / 2;
  tables.inscatter.resize(size_t(width) * nmu * nr);
  parallelFor(nr * nmu, [&](int index) {
    const int z = index / nmu, y = index % nmu;
    double r = std::sqrt(std::pow(double(z) / (nr - 1) * m.H, 2.0) + m.Rg * m.Rg);
    r = std::clamp(r, m.Rg + 0.01, m.Rt - 0.01);
    const double rh = m.rho(r);
    const bool towardsGround = y < half;
    double mu;
    if (towardsGround) {
      double t = double(y) / (half - 1);
      double d = (r - m.Rg) + t * (rh - (r - m.Rg));
      mu = (m.Rg * m.Rg - r * r - d * d) / (2.0 * r * d);
    } else {
      double t = double(y - half) / (half - 1);
      double d = (m.Rt - r) + t * (rh + m.H - (m.Rt - r));
      mu = (m.Rt * m.Rt - r * r - d * d) / (2.0 * r * d);
    }
    mu = std::clamp(mu, -1.0, 1.0);
    const ViewRay ray(m, sun, r, mu, towardsGround);
    Texel* row = &tables.inscatter[(size_t(z) * nmu + y) * width];
    for (int nuIndex = 0; nuIndex < nnu; ++nuIndex) {
      for (int muSIndex = 0; muSIndex < nmus; ++muSIndex) {
        double muS = inscatterMuS(double(muSIndex) / (nmus - 1));
        double spread = std::sqrt(std::max(0.0, (1.0 - mu * mu) * (1.0 - muS * muS)));
        double nu = std::clamp(-1.0 + 2.0 * nuIndex / (nnu - 1), mu * muS - spread, mu * muS + spread);
        double rayleigh[3], mie[3];
        ray.scatter(muS, nu, rayleigh, mie);
        row[nuIndex * nmus + muSIndex] = {float(rayleigh[0]), float(rayleigh[1]), float(rayleigh[2]),
                                          float(mie[0])};
      }
    }
  });

  // Sky irradiance: the single-scattered radiance over the upper hemisphere, weighted by the
  // cosine to the zenith (midpoint rule; the sun lies at azimuth 0).
  const int iw = config.irradianceWidth, ih = config.irradianceHeight;
  constexpr int kZenithSteps = 16, kAzimuthSteps = 32;
  tables.irradiance.resize(size_t(iw) * ih);
  parallelFor(ih, [&](int j) {
    const double r = m.Rg + (m.Rt - m.Rg) * j / (ih - 1);
    std::vector<ViewRay> rays;
    rays.reserve(kZenithSteps);
    for (int a = 0; a < kZenithSteps; ++a) {
      rays.emplace_back(m, sun, r, std::cos((a + 0.5) / kZenithSteps * 0.5 * kPi), false);
    }
    const double dTheta = 0.5 * kPi / kZenithSteps, dPhi = 2.0 * kPi / kAzimuthSteps;
    for (int i = 0; i < iw; ++i) {
      const double muS = -0.2 + 1.2 * i / (iw - 1);
      const double sinS = std::sqrt(std::max(0.0, 1.0 - muS * muS));
      double e[3] = {0.0, 0.0, 0.0};
      for (int a = 0; a < kZenithSteps; ++a) {
        const double theta = (a + 0.5) * dTheta;
        const double mu = std::cos(theta), sinTheta = std::sin(theta);
        for (int b = 0; b < kAzimuthSteps; ++b) {
          const double nu = sinTheta * std::cos((b + 0.5) * dPhi) * sinS + mu * muS;
          double rayleigh[3], mie[3];
          rays[a].scatter(muS, nu, rayleigh, mie);
          const double pr = m.rayleighPhase(nu), pm = m.miePhase(nu);
          const double weight = mu * sinTheta * dTheta * dPhi;
          for (int c = 0; c < 3; ++c) e[c] += (rayleigh[c] * pr + mie[c] * pm) * weight;
        }
      }
      tables.irradiance[size_t(j) * iw + i] = {float(e[0]), float(e[1]), float(e[2]), 1.0f};
    }
  });
  return tables;
}

}  // namespace tablegen
