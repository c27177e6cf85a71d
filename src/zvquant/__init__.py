"""Stand-in for the backtest engine: only the services the compiled modules import."""
