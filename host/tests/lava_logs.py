"""What the LAVA tests share: their recorded logs changed by one fault."""


def result_changed(log, case, old, new):
    """LOG with OLD made NEW in the results line of CASE."""
    out = []
    for line in log.splitlines(keepends=True):
        if '"lvl": "results"' in line and '"case": "%s"' % case in line:
            assert old in line, (case, old)
            line = line.replace(old, new)
        out.append(line)
    return "".join(out)


def result_removed(log, case):
    """LOG without the results line of CASE."""
    return "".join(line for line in log.splitlines(keepends=True)
                   if not ('"lvl": "results"' in line and '"case": "%s"' % case in line))
