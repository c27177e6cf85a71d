"""Stand-in for the package's instrument model: which instrument types
(`enum_type` values) each kind of account trades."""

INST_TYPE_IN_STOCK_ACCOUNT = frozenset({"CS", "ETF", "LOF", "INDX"})
INST_TYPE_IN_FUTURE_ACCOUNT = frozenset({"Future"})
INST_TYPE_IN_OPTION_ACCOUNT = frozenset({"Option"})
