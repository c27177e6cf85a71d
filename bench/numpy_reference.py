"""The 38 measures of PerformanceMeter written out in numpy, the way a Python
port of the meter would compute them.

It serves the benchmarks twice: as the "numpy reference" competitor, and as an
independent check of the meter's numbers (`bench/check_reference.py`).

It follows the meter's main road only: a value list of at least three
positive points, aligned with one loaded benchmark index. Degenerate inputs
(fewer than three points, zero values, a zero volatility or drawdown), where
the meter reports failures or NaN, are out of its scope.

What it keeps from the meter, since the numbers depend on it:
- daily returns (v[i+1] - v[i]) / v[i]; 250 trading days a year, sqrt(250)
  written as 15.811388300841896;
- one trading-day count per meter: the first count made (start date counted,
  end date not) answers every later annualisation, also the up/down sides;
- excess returns two ways: by position against the trimmed benchmark return
  list ("standard", "average_extra_yield", "benchmark_win_rate"), and by date
  through the benchmark's date -> return map (beta, tracking error,
  information ratio, downside risk);
- sample deviations (n - 1) for the volatilities and beta, population (n) for
  "standard", tracking error and information ratio;
- the small constants in the denominators (0.001, 0.000001) and the order of
  the arithmetic where it decides the last bits.
"""
import math

import numpy as np

SQRT_250 = 15.811388300841896
YEAR_DAYS = 250.0

MEASURE_KEYS = (
    "standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha",
    "win_loss_ratio", "beta", "sharpe_ratio", "information_ratio", "volatility",
    "benchmark_volatility", "max_volatility", "trade_times", "win_times", "loss_times",
    "average_loss_yield", "average_win_yield", "average_win_loss_ratio", "top5Win_ratio",
    "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "calmar_ratio",
    "benchmark_annual_yield", "benchmark_yield", "yield", "tracking_error", "downside_risk",
    "sortino", "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score",
    "futures_score",
)


class Benchmark:
    """One loaded index: its trading dates, closes and daily returns."""

    def __init__(self, dates, closes):
        self.dates = list(dates)
        self.closes = np.asarray(closes, dtype=float)
        self.returns = np.diff(self.closes) / self.closes[:-1]
        self.price_by_date = dict(zip(self.dates, self.closes.tolist()))
        self.return_by_date = dict(zip(self.dates[1:], self.returns.tolist()))

    @classmethod
    def from_meter(cls, meter, code):
        """The index as a PerformanceMeter loaded it (its filed, untrimmed series)."""
        prices = meter.market_price_list_dict[code]
        return cls([d for d, _ in prices], [p for _, p in prices])


def _beta(market, strategy):
    """Least-squares slope: sample covariance over sample variance."""
    if len(market) < 2:
        return math.nan
    cov = np.cov(np.array([market, strategy]))[0, 1]
    return cov * 1.0 / np.var(market, ddof=1)


def _annualised(period_yield, days):
    return (1 + period_yield) ** (YEAR_DAYS / days) - 1


def _sample_volatility(returns):
    if len(returns) < 2:
        return 0.0
    dev = returns - np.mean(returns)
    return math.sqrt(float(np.dot(dev, dev)) / (len(returns) - 1)) * SQRT_250


class NumpyMeter:
    """Measures of a value list against a benchmark, one trading-day count per pair of dates."""

    def __init__(self, trade_days, risk_free_rate=0.0325):
        self.trade_days = trade_days
        self.risk_free_rate = risk_free_rate
        self.day_counts = {}

    def count_days(self, start, end):
        """Trading days from start (counted) to end (not counted)."""
        if (start, end) not in self.day_counts:
            days = list(self.trade_days)
            for day in (start, end):
                if day not in days:
                    days.append(day)
            days.sort()
            n = max(days.index(end) - days.index(start), 0)
            if n == 0:
                raise ValueError("no trading days")
            self.day_counts[(start, end)] = n
        return self.day_counts[(start, end)]

    def measure(self, value_list, bench):
        """All 38 measures of `value_list` against `bench`, unrounded."""
        dates, values, bench_returns, bench_closes = self._align(value_list, bench)
        v = values
        r = np.diff(v) / v[:-1]
        changes = np.diff(v)
        later_dates = dates[1:]
        by_date = np.array([bench.return_by_date[d] for d in later_dates], dtype=float)
        excess_by_position = r - bench_returns
        excess_by_date = r - by_date
        rf = self.risk_free_rate

        out = {}
        days = self.count_days(dates[0], dates[-1])
        period_yield = (float(v[-1]) - float(v[0])) / float(v[0])
        bench_yield = (float(bench_closes[-1]) - bench_closes[0]) / bench_closes[0]
        annual = _annualised(period_yield, days)
        peak = np.maximum.accumulate(v)
        drawdown = np.max(1 - v * 1.0 / peak)
        volatility = _sample_volatility(r)
        beta = _beta(by_date, r)
        sharpe = (annual - rf) * 1.0 / volatility

        out["standard"] = np.std(excess_by_position)
        wins = int(np.count_nonzero(r > 0))
        out["win_rate"] = wins * 1.0 / (len(r) + 0.001)
        out["benchmark_win_rate"] = np.count_nonzero(excess_by_position > 0) / len(excess_by_position)
        out["annual_yield"] = annual
        out["max_drawdown"] = drawdown
        market_annual = _annualised(bench_yield, days)
        out["alpha"] = annual - (rf + (market_annual - rf) * beta)
        gains = np.sum(changes[changes > 0])
        losses = abs(np.sum(changes[changes <= 0]))
        out["win_loss_ratio"] = gains * 1.0 / (losses + 0.001)
        out["beta"] = beta
        out["sharpe_ratio"] = sharpe
        out["information_ratio"] = (np.mean(excess_by_date) * 250) * 1.0 / (np.std(excess_by_date) * SQRT_250)
        out["volatility"] = volatility
        out["benchmark_volatility"] = _sample_volatility(bench_returns)
        out["max_volatility"] = (np.max(v) - np.min(v)) / np.min(v)
        out["trade_times"] = len(v) - 1
        out["win_times"] = int(np.count_nonzero(changes > 0))
        out["loss_times"] = int(np.count_nonzero(changes <= 0))
        avg_loss = np.mean(r[r <= 0])
        avg_win = np.mean(r[r > 0])
        out["average_loss_yield"] = avg_loss
        out["average_win_yield"] = avg_win
        win_loss = avg_win * 1.0 / (abs(avg_loss) + 0.000001)
        out["average_win_loss_ratio"] = win_loss
        out["top5Win_ratio"] = self._top_share(r, 0.05)

        up = by_date > np.mean(by_date)
        down = by_date <= np.mean(by_date)
        out["beta+"] = _beta(by_date[up], r[up])
        out["beta-"] = _beta(by_date[down], r[down])
        out["alpha+"] = self._side_alpha(later_dates, v[1:], up, bench)
        out["alpha-"] = self._side_alpha(later_dates, v[1:], down, bench)

        out["treynor_ratio"] = (annual - rf) * 1.0 / beta
        out["kelly_score"] = out["win_rate"] - (1 - out["win_rate"]) * 1.0 / win_loss
        out["calmar_ratio"] = annual * 1.0 / drawdown
        out["benchmark_annual_yield"] = market_annual
        out["benchmark_yield"] = bench_yield
        out["yield"] = period_yield
        out["tracking_error"] = np.std(excess_by_date) * SQRT_250
        shortfall = excess_by_date[r < by_date]
        downside = math.sqrt(250 * float(np.dot(shortfall, shortfall)) / len(r))
        out["downside_risk"] = downside
        out["sortino"] = (annual - rf) / downside
        out["average_yield"] = np.mean(r)
        out["average_extra_yield"] = np.mean(excess_by_position)
        out["exceed_annual_yield"] = (1 + period_yield - bench_yield) ** (YEAR_DAYS / days) - 1
        out["stock_score"] = sharpe * 0.3 + (period_yield - bench_yield) * 0.3 + volatility * 0.15 + drawdown * 0.25
        out["futures_score"] = sharpe * 0.4 + annual * 0.4 + drawdown * 0.2
        return {key: out[key] for key in MEASURE_KEYS}

    @staticmethod
    def _align(value_list, bench):
        """The value list and the benchmark series on their common dates."""
        dates = [d for d, _ in value_list]
        values = np.array([v for _, v in value_list], dtype=float)
        common = set(dates) & set(bench.dates)
        if len(common) == len(dates) == len(bench.dates):
            return dates, values, bench.returns, bench.closes
        keep = np.array([d in common for d in dates], dtype=bool)
        closes = np.array([bench.price_by_date[d] for d in bench.dates if d in common], dtype=float)
        returns = np.array([bench.return_by_date[d] for d in bench.dates[1:] if d in common], dtype=float)
        return [d for d in dates if d in common], values[keep], returns, closes

    @staticmethod
    def _top_share(returns, percent):
        """Share (in percent) of the largest returns in the sum of the positive ones."""
        side = np.sort(returns[returns > 0])[::-1]
        total = np.sum(side)
        top = min(int(len(side) * abs(percent)), len(side) - 1)
        return sum(side[: top + 1].tolist()) * 100.0 / total

    def _side_alpha(self, dates, values, mask, bench):
        """Alpha over the days of one side, its days taken as if consecutive."""
        side_dates = [d for d, keep in zip(dates, mask) if keep]
        side_values = values[mask]
        if len(side_values) < 2:
            realized = market = 0.0
        else:
            days = self.count_days(side_dates[0], side_dates[-1])
            realized = _annualised((float(side_values[-1]) - float(side_values[0])) / float(side_values[0]), days)
            first, last = bench.price_by_date[side_dates[0]], bench.price_by_date[side_dates[-1]]
            market = _annualised((float(last) - first) / first, days)
        side_returns = np.diff(side_values) / side_values[:-1]
        side_bench = np.array([bench.return_by_date[d] for d in side_dates[1:]], dtype=float)
        beta = _beta(side_bench, side_returns)
        rf = self.risk_free_rate
        return realized - (rf + (market - rf) * beta)
