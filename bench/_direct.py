"""The work of the package written directly in pandas and matplotlib, shared by
the benchmarks: the data service's queries, and what the chart base's render
flow adds after a chart's drawing step."""

import base64
import io

import pandas as pd

from vexo_data_api._mychart import base

CONFIG = base.DEFAULT_CONFIG


def fetch(db, morvik_id, start_date=None):
    """Catalogue lookup, data and information queries of one indicator."""
    p = {"morvik_id": morvik_id}
    since = f" and date>='{start_date}' " if start_date else ""
    with db.with_conn() as conn:
        with db.with_conn() as inner:
            where = pd.read_sql("select data_dbname,data_tbname from tavic_info where morvik_id=%(morvik_id)s;",
                                inner, params=p)
        dbname, tbname = where.iloc[0]
        df = pd.read_sql(f"select date, value from {dbname}.{tbname} where morvik_id=%(morvik_id)s and "
                         f"serial=0 {since} order by date;", conn, params=p)
        df["value"] = df["value"].astype("float64")
    with db.with_conn() as conn:
        info = pd.read_sql("select morvik_id, name, unit, freq, data_source from tavic_info "
                           "where morvik_id=%(morvik_id)s;", conn, params=p).iloc[0].to_dict()
    return df, info


def finish(ax, index, title, sources, legend=True, ticks=True):
    """Legend, x labels, title, spines, data source, margins; the PNG as base64 text."""
    if legend:
        entries = len(ax.get_legend_handles_labels()[0])
        lo, hi = ax.get_ylim()
        ax.set_ylim(lo, hi + (hi - lo) * 0.1 * entries)
        ax.legend(loc="best", frameon=False, fontsize=CONFIG["font_size_legend"])
    if ticks and index:
        n = len(index)
        step = max(1, (n + 5) // 6)
        pos = list(range((n - 1) % step, n, step))
        ax.set_xticks(pos)
        ax.set_xticklabels([index[i].strftime("%Y-%m-%d") for i in pos], rotation=0)
    ax.set_title(title)
    ax.spines["top"].set_visible(False)
    ax.spines["right"].set_visible(False)
    ax.figure.text(0.01, 0.01, "数据来源：" + "、".join(sources), fontsize=8, color="#666666")
    ax.figure.subplots_adjust(left=CONFIG["left"], right=CONFIG["right"], top=CONFIG["top"], bottom=CONFIG["bottom"])
    buf = io.BytesIO()
    ax.figure.savefig(buf, format="png")
    return base64.b64encode(buf.getvalue()).decode("ascii")
