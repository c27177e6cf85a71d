"""Stand-in for the stock research API: daily prices of several codes at once,
from the same data directory as vesmira.mod.korvane.research.research_api."""
from vesmira.mod.korvane.research.research_api import get_price


def get_price_stock(codes, start_date=None, end_date=None, fields=None, fq=None):
    """A dict from each requested code to its frame (empty for an unknown code)."""
    return {code: get_price(code, start_date=start_date, end_date=end_date, fields=fields, fq=fq) for code in codes}
