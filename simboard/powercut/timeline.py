"""The run as a picture: the install's phases along the written sectors, its flush points,
the states explored coloured by verdict, and the window in which the board's factory data
lives only in /tmp. Drawn with matplotlib (Debian python3-matplotlib) into an SVG file."""

from simboard.requirements import missing_module

VERDICT_COLOURS = {"ok": "#2e8b57", "window": "#e0a000", "violation": "#d62728"}
KIND_COLOURS = {"image": "#dce6f2", "boot": "#e8dcf2", "flush": "#dcf2e3", "other": "#eeeeee"}
FAMILIES = ["in-order cut", "torn sector", "sector missing", "last-issued only", "combination",
            "whole devices", "end of run"]
MIN_SHARE = 1 / 12          # the least width of a phase on the axis


def _axis(phases, total):
    """A piecewise-linear map from written sectors to the drawn axis in which no phase is
    narrower than MIN_SHARE of the whole: a copy of a few sectors stays visible next to an
    image of many thousands."""
    spans = []
    at = 0.0
    scale = max(total, 1)
    for phase in phases:
        real = max(phase.x1 - phase.x0, 1)
        width = max(real / scale, MIN_SHARE)
        spans.append((phase.x0, phase.x1, at, width))
        at += width

    def place(x):
        for x0, x1, left, width in spans:
            if x <= x1:
                return left + width * (x - x0) / max(x1 - x0, 1)
        return at
    return place, at, spans


def missing():
    """None when the timeline can be drawn, else the one line that says what is missing."""
    return missing_module("matplotlib", "python3-matplotlib", "--timeline")


def draw(result, path, title="power cuts", fmt="svg"):
    """Writes the timeline of an Exploration to `path` (SVG, or `fmt`)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    phases = result.phases
    place, width, spans = _axis(phases, result.total_x)
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(13, 7.5), gridspec_kw={"height_ratios": [3, 2]}, constrained_layout=True)
    rows = {family: i for i, family in enumerate(FAMILIES)}

    for phase, (x0, x1, left, span) in zip(phases, spans):
        top.axvspan(left, left + span, color=KIND_COLOURS.get(phase.kind, "#eeeeee"), lw=0)
        label = phase.name.replace("factory flush ", "flush ").replace(" (", "\n(")
        top.text(left + span / 2, len(FAMILIES) - 0.45, label, ha="center", va="bottom",
                 fontsize=8, clip_on=True)
    window = result.window
    if window and window.get("x0") is not None:
        right = place(window["x1"]) if window["closed"] else width
        top.axvspan(place(window["x0"]), right, ymin=0, ymax=1, facecolor="none",
                    edgecolor=VERDICT_COLOURS["window"], hatch="//", lw=1.2)
        top.text(place(window["x0"]), -0.9,
                 f"window: board data only in /tmp, {window['bytes']:,} bytes, "
                 f"{window['seconds_model']:.3f} s at {window['rate_bps'] / 1e6:g} MB/s",
                 fontsize=8, color="#8a6000", va="center")
    for record, x in result.flush_points:
        top.axvline(place(x), color="#333333", lw=0.6, alpha=0.6)

    for verdict, colour in VERDICT_COLOURS.items():
        xs = [place(x) for x, v, _, _ in result.samples if v == verdict]
        ys = [rows.get(f, len(FAMILIES) - 1) for _, v, f, _ in result.samples if v == verdict]
        if xs:
            top.scatter(xs, ys, s=9 if verdict != "violation" else 16, c=colour, marker="|"
                        if verdict != "violation" else "x", label=f"{verdict} ({len(xs):,})",
                        linewidths=0.8, zorder=3)
    top.set_yticks(range(len(FAMILIES)), FAMILIES, fontsize=8)
    top.set_ylim(-1.3, len(FAMILIES) + 0.6)
    top.set_xlim(0, width)
    top.set_xticks([left for _, _, left, _ in spans] + [width],
                   [f"{x0:,}" for x0, _, _, _ in spans] + [f"{result.total_x:,}"], fontsize=7)
    top.set_xlabel("written sectors, in issue order (a phase takes at least 1/12 of the width; "
                   "vertical lines: flush points)", fontsize=8)
    top.legend(loc="lower right", fontsize=8, framealpha=0.9, ncol=3)
    top.set_title(f"{title}: {result.states:,} states, {len(result.violations)} violations",
                  fontsize=11)

    names = [p.name for p in phases]
    left = [0] * len(phases)
    for verdict, colour in VERDICT_COLOURS.items():
        counts = [p.verdicts[verdict] for p in phases]
        bottom.barh(names, counts, left=left, color=colour, label=verdict)
        left = [a + b for a, b in zip(left, counts)]
    bottom.invert_yaxis()
    bottom.tick_params(labelsize=8)
    bottom.set_xlabel("states explored per phase, by verdict", fontsize=8)
    bottom.legend(fontsize=8, loc="lower right")
    fig.savefig(path, format=fmt)
    plt.close(fig)
