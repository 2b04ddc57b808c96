"""The explorer's findings as text for the console."""


def text(result, described=5):
    out = []
    kind = "factory install" if result.factory else "install"
    rate = f"{result.states / result.seconds:,.0f} states/s" if result.seconds else ""
    out.append(f"power cuts: {result.states:,} states of this {kind} explored in "
               f"{result.seconds:.2f} s ({rate}), {len(result.violations)} violations")
    width = max((len(p.name) for p in result.phases), default=5)
    out.append(f"  {'phase':<{width}}  {'written':>12}  {'states':>7}  {'ok':>7}  "
               f"{'window':>7}  {'violations':>10}")
    for phase in result.phases:
        v = phase.verdicts
        out.append(f"  {phase.name:<{width}}  {phase.bytes:>12,}  {sum(v.values()):>7,}  "
                   f"{v['ok']:>7,}  {v['window']:>7,}  {v['violation']:>10,}")
    out.append(f"  flush points: {len(result.flush_points)}; not durable when the run ended: "
               f"{result.pending_at_end:,} bytes")
    if result.unjudged:
        out.append(f"not judged: {result.unjudged:,} bytes of boot partition and factory copy "
                   "writes whose bytes the journal did not keep (--journal-data)")
    window = result.window
    if window:
        end = "the first flush is durable" if window["closed"] else "the end of the run (open)"
        out.append(f"invariant 3: from the image's first write into the factory partition until "
                   f"{end}: {window['bytes']:,} bytes written, {window['seconds_model']:.3f} s "
                   f"at {window['rate_bps'] / 1e6:g} MB/s; {window['states']:,} states in it, "
                   "where the board's data lives only in /tmp/factory")
        out.append(f"  of them the image write's: {window['image_bytes']:,} bytes, "
                   f"{window['image_seconds_model']:.3f} s (fwinst-check's factory window)")
    elif result.factory:
        out.append("invariant 3: the image write does not touch the factory partition")
    for n, violation in enumerate(result.described(described), 1):
        out.append(f"violation {n}: {violation['phase']}, epoch {violation['epoch']}, "
                   f"{violation['family']}: {violation['state']}")
        out.append(f"    next boot: {violation['next_boot']}")
    if len(result.violations) > described:
        out.append(f"... {len(result.violations) - described} more violations")
    return "\n".join(out)
