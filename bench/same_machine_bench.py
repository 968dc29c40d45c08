#!/usr/bin/python3
"""How often each "same machine" rule is wrong, on generated fleets.

    /usr/bin/python3 bench/same_machine_bench.py [--machines 12000] [--seed 101] [--no-write]

Generates a fleet (bindings/testing/fleet.py) with a seed other than the
training seeds, then judges with three rules side by side: the weighted
decision (machprint.weigh_same_machine at its default threshold), today's
rule (machprint.same_machine) and identifier equality.

- False accepts: every pair of distinct machines. A pair that shares no
  digest of a disk, an adapter, a computer name or a machine SID, and not its
  identifier, is found through no index entry; none of the three rules can
  accept it (today's rule needs two matching stable components, of which the
  firmware is only one; the weighted rule's bound for what such a pair can
  score is checked below the threshold), so only the pairs that the index of
  shared digests finds are judged, and the rates are over all pairs.
- False rejects: every host machine through each single change, and a
  sample of hosts through each double change; an answer other than "same
  machine" is a reject ("ask for proof" is counted apart too).

Writes the rate table into bench/README.md and the plots into docs/ (with
Debian's python3-matplotlib), unless --no-write. Takes a few minutes.
"""
import argparse
import math
import sys
import time
import types
from collections import defaultdict
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY / "bindings" / "testing"))
# The package's pure-Python modules straight from the source tree: its
# __init__ needs the build's settings, which the rules do not.
_package = types.ModuleType("machprint")
_package.__path__ = [str(REPOSITORY / "bindings" / "python" / "src" / "machprint")]
sys.modules.setdefault("machprint", _package)

import fleet as fleets  # noqa: E402
from machprint import matching, snapshots  # noqa: E402

RULES = ("weighted", "today", "identifier")
RULE_TITLES = {"weighted": "weighted rule", "today": "`same_machine` (today)", "identifier": "identifier equality"}
WEAK_KINDS = (1, 3, 4, 5, 6)
THRESHOLDS = range(0, 41)
README_BEGIN = "<!-- same-machine-rates: begin (bench/same_machine_bench.py writes this) -->"
README_END = "<!-- same-machine-rates: end -->"


def wilson(k: int, n: int, z: float = 1.959964) -> tuple:
    """The 95% Wilson score interval of k successes in n trials."""
    if n == 0:
        return (0.0, 1.0)
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return (max(0.0, centre - half), min(1.0, centre + half))


def rate(k: int, n: int) -> str:
    low, high = wilson(k, n)
    return f"{k}/{n} = {k / n:.2%} [{low:.2%}, {high:.2%}]" if n else "-"


def small_rate(k: int, n: int) -> str:
    low, high = wilson(k, n)
    return f"{k}/{n:.3g} (upper {high:.1e})"


def judge(before, now):
    """The three rules' answers; `reach` is the highest threshold at which
    the weighted rule still says "same machine" (None: at none; infinite
    where the anchor or an instance component decided)."""
    verdict = matching.weigh_same_machine(before, now)
    lowest = matching.weigh_same_machine(before, now, threshold=1)
    reach = None
    if lowest.answer == matching.SAME_MACHINE:
        reach = math.inf if lowest.score is None else lowest.score
    return {"weighted": verdict.answer, "today": snapshots.same_machine(before, now),
            "identifier": before.identifier == now.identifier, "score": verdict.score,
            "column": verdict.weights, "reach": reach}


def weak_bound(parsed) -> int:
    """The most a pair sharing only weak kinds can score, per host column:
    each weak kind's agree weight times the most components of it a snapshot
    has."""
    most = {k: max(sum(1 for c in s.components if c.kind == k and c.present) for s in parsed) for k in WEAK_KINDS}
    return max(sum(matching.MATCH_WEIGHTS[column][snapshots.ComponentKind(k)][0] * most[k] for k in WEAK_KINDS)
               for column in matching.MATCH_WEIGHTS if column.endswith("/host"))


def category_totals(machines):
    """All pairs of distinct machines per category (fleet.PAIR_CATEGORIES)."""
    n = len(machines)
    totals = dict.fromkeys(fleets.PAIR_CATEGORIES, 0)
    pairs = lambda k: k * (k - 1) // 2  # noqa: E731
    by_group, by_image, by_model = defaultdict(int), defaultdict(int), defaultdict(int)
    for m in machines:
        if m.group.startswith(("clones:", "replicas:")):
            by_group[m.group] += 1
        elif m.image:
            by_image[m.image] += 1
        by_model[m.model] += 1
    for group, size in by_group.items():
        totals[fleets.VM_CLONES if group.startswith("clones:") else fleets.CONTAINER_REPLICAS] += pairs(size)
    totals[fleets.GOLDEN_IMAGES] = sum(pairs(k) for k in by_image.values())
    within_model = sum(pairs(k) for k in by_model.values())
    totals[fleets.IDENTICAL_MODEL] = within_model - totals[fleets.GOLDEN_IMAGES] - sum(
        pairs(k) for k in by_group.values())  # clones and replicas are units of one model
    totals[fleets.OTHER_MACHINES] = pairs(n) - within_model
    return totals


def false_accepts(machines, documents, parsed):
    candidates = fleets.pairs_sharing_digests(documents)
    counts = {c: dict.fromkeys(RULES + ("asked",), 0) for c in fleets.PAIR_CATEGORIES}
    scores = []  # host pairs: the weighted score of every candidate pair
    reaches = []  # every candidate pair: how high a threshold still accepts it
    for i, j in candidates:
        category = fleets.pair_category(machines[i], machines[j])
        answer = judge(parsed[i], parsed[j])
        counts[category]["weighted"] += answer["weighted"] == matching.SAME_MACHINE
        counts[category]["asked"] += answer["weighted"] == matching.ASK_FOR_PROOF
        counts[category]["today"] += answer["today"]
        counts[category]["identifier"] += answer["identifier"]
        if answer["score"] is not None and answer["column"].endswith("/host"):
            scores.append(answer["score"])
        reaches.append(answer["reach"])
    return counts, len(candidates), scores, reaches


def false_rejects(generator, machines, double_sample):
    hosts = [m for m in machines if m.environment == "host"]
    scenarios = [("unchanged", ())] + [(c, (c,)) for c in fleets.SINGLE_CHANGES]
    scenarios += [(" + ".join(pair), pair) for pair in fleets.DOUBLE_CHANGES]
    results = {}
    for name, changes in scenarios:
        group = hosts if len(changes) < 2 else generator.rng.sample(hosts, min(double_sample, len(hosts)))
        tally = dict.fromkeys(RULES + ("asked", "n"), 0)
        scores = []
        reaches = []
        for machine in group:
            before = snapshots.parse_snapshot(fleets.snapshot(machine))
            now = snapshots.parse_snapshot(fleets.snapshot(generator.later(machine, changes)))
            answer = judge(before, now)
            tally["n"] += 1
            tally["weighted"] += answer["weighted"] != matching.SAME_MACHINE
            tally["asked"] += answer["weighted"] == matching.ASK_FOR_PROOF
            tally["today"] += not answer["today"]
            tally["identifier"] += not answer["identifier"]
            scores.append(answer["score"])
            reaches.append(answer["reach"])
        results[name] = (len(changes), tally, scores, reaches)
    # Virtual machines and containers seen again unchanged: the weighted rule
    # asks unless an instance component decides.
    for name, environment in (("virtual machine seen again", "virtual machine"),
                              ("container seen again", "container")):
        tally = dict.fromkeys(RULES + ("asked", "n"), 0)
        for machine in (m for m in machines if m.environment == environment):
            snapshot = snapshots.parse_snapshot(fleets.snapshot(machine))
            answer = judge(snapshot, snapshot)
            tally["n"] += 1
            tally["weighted"] += answer["weighted"] != matching.SAME_MACHINE
            tally["asked"] += answer["weighted"] == matching.ASK_FOR_PROOF
            tally["today"] += not answer["today"]
            tally["identifier"] += not answer["identifier"]
        results[name] = (0, tally, [], [])
    return results


def table(fa, totals, candidates, fr, seed, machines, seconds, fa_reaches):
    lines = [README_BEGIN, "",
             f"Generated fleet, seed {seed} (the weights were learnt on seeds "
             f"{', '.join(map(str, fleets.TRAINING_SEEDS))}): {machines} machines, "
             f"{sum(totals.values())} pairs of distinct machines ({candidates} of them share a digest of a disk, "
             f"an adapter, a computer name or a machine SID and were judged; no rule can accept the rest). "
             f"Weighted rule at its default threshold {matching.DEFAULT_THRESHOLD}; rates with 95% Wilson "
             f"intervals; {seconds:.0f} s on one core.", "",
             "False accepts (pairs of distinct machines answered \"same machine\"):", "",
             "| pairs | " + " | ".join(RULE_TITLES[r] for r in RULES) + " | weighted: ask for proof |",
             "|---|---|---|---|---|"]
    all_counts = dict.fromkeys(RULES + ("asked",), 0)
    for category in fleets.PAIR_CATEGORIES:
        n = totals[category]
        lines.append(f"| {category} | " + " | ".join(small_rate(fa[category][r], n) for r in RULES)
                     + f" | {small_rate(fa[category]['asked'], n)} |")
        for r in all_counts:
            all_counts[r] += fa[category][r]
    n = sum(totals.values())
    lines.append("| **all pairs of distinct machines** | " + " | ".join(small_rate(all_counts[r], n) for r in RULES)
                 + f" | {small_rate(all_counts['asked'], n)} |")
    lines += ["", "False rejects (the same host after the change, not answered \"same machine\"; the weighted rule's "
              "\"ask for proof\" answers are counted in its rejects and shown apart):", "",
              "| scenario | machines | " + " | ".join(RULE_TITLES[r] for r in RULES) + " | weighted: ask for proof |",
              "|---|---|---|---|---|---|"]
    overall = {1: dict.fromkeys(RULES + ("asked", "n"), 0), 2: dict.fromkeys(RULES + ("asked", "n"), 0)}
    for name, (order, tally, _, _) in fr.items():
        if order == 2:
            for r in overall[2]:
                overall[2][r] += tally[r]
            continue
        if order == 1:
            for r in overall[1]:
                overall[1][r] += tally[r]
        lines.append(f"| {name} | {tally['n']} | " + " | ".join(rate(tally[r], tally["n"]) for r in RULES)
                     + f" | {rate(tally['asked'], tally['n'])} |")
    worst = max((t["weighted"] / t["n"], name) for name, (order, t, _, _) in fr.items() if order == 2)
    for order, title in ((1, "**all single changes**"), (2, f"**all {len(fleets.DOUBLE_CHANGES)} double changes**")):
        t = overall[order]
        lines.append(f"| {title} | {t['n']} | " + " | ".join(rate(t[r], t["n"]) for r in RULES)
                     + f" | {rate(t['asked'], t['n'])} |")
    lines += ["", f"The double change the weighted rule rejects most: {worst[1]} ({worst[0]:.1%}).", ""]
    lines += threshold_table(fa_reaches, fr, n) + ["", README_END]
    return "\n".join(lines)


def accepted(reaches, threshold):
    return sum(1 for r in reaches if r is not None and r >= threshold)


def threshold_table(fa_reaches, fr, pairs):
    """The weighted rule at other thresholds: false accepts over all pairs,
    false rejects over the single and the double changes."""
    single = [r for order, _, _, rs in fr.values() if order == 1 for r in rs]
    double = [r for order, _, _, rs in fr.values() if order == 2 for r in rs]
    lines = ["The weighted rule at other thresholds (`threshold=`):", "",
             "| threshold | false accepts, all pairs | false rejects, single changes | false rejects, double changes |",
             "|---|---|---|---|"]
    for t in (4, 8, matching.DEFAULT_THRESHOLD, 16, 20, 24, 32, 40):
        lines.append(f"| {t}{' (default)' if t == matching.DEFAULT_THRESHOLD else ''} | "
                     f"{small_rate(accepted(fa_reaches, t), pairs)} | "
                     f"{rate(len(single) - accepted(single, t), len(single))} | "
                     f"{rate(len(double) - accepted(double, t), len(double))} |")
    return lines


def plot(fa_scores, fa_reaches, pairs, fr, docs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    single = [s for order, _, scores, _ in fr.values() if order == 1 for s in scores if s is not None]
    double = [s for order, _, scores, _ in fr.values() if order == 2 for s in scores if s is not None]
    single_reach = [r for order, _, _, rs in fr.values() if order == 1 for r in rs]
    double_reach = [r for order, _, _, rs in fr.values() if order == 2 for r in rs]
    figure, axes = plt.subplots(figsize=(8, 4.5))
    bins = range(-60, 80, 2)
    axes.hist(fa_scores, bins=bins, alpha=0.6, label="distinct hosts sharing a digest", density=True)
    axes.hist(single, bins=bins, alpha=0.6, label="one host, a single change", density=True)
    axes.hist(double, bins=bins, alpha=0.6, label="one host, two changes", density=True)
    axes.axvline(matching.DEFAULT_THRESHOLD, color="black", linestyle="--", label="default threshold")
    axes.axvline(0, color="grey", linestyle=":", label="below: another machine")
    axes.set_xlabel("score (bits)")
    axes.set_ylabel("share of pairs")
    axes.set_title("Weighted same-machine scores on a generated fleet")
    axes.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(docs / "same-machine-scores.png", dpi=90, metadata={"Software": None})
    plt.close(figure)

    figure, (rejects, accepts) = plt.subplots(1, 2, figsize=(10, 4.5))
    xs = list(THRESHOLDS)
    rejects.plot(xs, [100 * (1 - accepted(single_reach, t) / len(single_reach)) for t in xs], label="single changes")
    rejects.plot(xs, [100 * (1 - accepted(double_reach, t) / len(double_reach)) for t in xs], label="double changes")
    rejects.axvline(matching.DEFAULT_THRESHOLD, color="black", linestyle="--", label="default threshold")
    rejects.set_xlabel("threshold (bits)")
    rejects.set_ylabel("false rejects (%)")
    rejects.set_title("One host after changes")
    rejects.legend(fontsize="small")
    observed = [accepted(fa_reaches, t) / pairs for t in xs]
    upper = [wilson(accepted(fa_reaches, t), pairs)[1] for t in xs]
    accepts.plot(xs, [max(v, 1e-10) for v in observed], label="observed (1e-10: none)")
    accepts.plot(xs, upper, linestyle=":", label="95% upper bound")
    accepts.axhline(1e-6, color="red", linewidth=0.8, label="goal: below 1e-6")
    accepts.axvline(matching.DEFAULT_THRESHOLD, color="black", linestyle="--", label="default threshold")
    accepts.set_yscale("log")
    accepts.set_ylim(1e-10, 1)
    accepts.set_xlabel("threshold (bits)")
    accepts.set_ylabel("false accepts")
    accepts.set_title(f"All {pairs:,} pairs of distinct machines")
    accepts.legend(fontsize="small")
    figure.suptitle("The weighted rule's threshold on a generated fleet")
    figure.tight_layout()
    figure.savefig(docs / "same-machine-tradeoff.png", dpi=90, metadata={"Software": None})
    plt.close(figure)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--machines", type=int, default=12000)
    parser.add_argument("--seed", type=int, default=101)
    parser.add_argument("--double-sample", type=int, default=400, help="hosts per double change")
    parser.add_argument("--no-write", action="store_true", help="print the table only")
    options = parser.parse_args(argv)
    if options.seed in fleets.TRAINING_SEEDS:
        parser.error("the seed is one the weights were learnt on")
    started = time.process_time()
    generator = fleets.FleetGenerator(options.seed)
    machines = generator.fleet(options.machines)
    documents = [fleets.snapshot(m) for m in machines]
    parsed = [snapshots.parse_snapshot(d) for d in documents]
    bound = weak_bound(parsed)
    if bound >= matching.DEFAULT_THRESHOLD:
        print(f"a pair sharing only weak kinds can score {bound}: the index would miss accepts", file=sys.stderr)
        return 1
    totals = category_totals(machines)
    fa, candidates, fa_scores, fa_reaches = false_accepts(machines, documents, parsed)
    fr = false_rejects(generator, machines, options.double_sample)
    text = table(fa, totals, candidates, fr, options.seed, len(machines), time.process_time() - started, fa_reaches)
    print(text)
    if not options.no_write:
        readme = REPOSITORY / "bench" / "README.md"
        current = readme.read_text()
        if README_BEGIN in current:
            head, rest = current.split(README_BEGIN, 1)
            current = head + text + rest.split(README_END, 1)[1]
        else:
            current = current.rstrip("\n") + "\n\n## Same machine: the rules' error rates\n\n" + text + "\n"
        readme.write_text(current)
        plot(fa_scores, fa_reaches, sum(totals.values()), fr, REPOSITORY / "docs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
