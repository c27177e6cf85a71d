"""The stored bar reader written in plain Python.

The compiled BarChunkStore gives what this reader gives, call for call
(tests/robustness/test_bar_store_properties.py), and bench/bar_store.py times
it as a contender.
"""


class PlainReader:
    """The reader in plain Python, over a column store (`fields` and
    `attach(order_book_id, mode)`) and a divider (`divider(rows, dt)`, the
    position of the row at or before `dt`)."""

    def __init__(self, bz, divider):
        self.bz, self.fields, self.divider = bz, bz.fields, divider

    def _get_bars_base(self, order_book_id):
        return self.bz.attach(order_book_id, "r")

    def slice_fields(self, pd_value, fields):
        return pd_value[:, [self.fields.index(name) for name in fields]]

    def get_bars(self, order_book_id, fields=None, **kwargs):
        rows = self._get_bars_base(order_book_id)
        return self.slice_fields(rows, fields) if fields else rows

    def get_bar(self, order_book_id, dt):
        rows = self.get_bars(order_book_id, dt=dt)
        try:
            position = self.divider(rows, dt)
            row = [] if 0 > position else rows[position]
        except Exception:
            row = []
        return dict(zip(self.fields, row))

    def get_date_range(self, order_book_id):
        rows = self.get_bars(order_book_id)
        return rows[0, 0], rows[-1, 0]
