#!/usr/bin/env bash
# Draws the benchmark's figures from its CSV files, as SVG, with gnuplot:
# throughput against message size on two fixed CPUs and on one CPU, the
# pair against the fastest reference in every placement, the short
# message's bars, and crowds at once against in a row.
# usage: bench/figures.sh CSV_FOLDER FIGURE_FOLDER
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 CSV_FOLDER FIGURE_FOLDER" >&2; exit 64; }
csv=$1
out=$2
for f in throughput short crowds; do
	[ -s "$csv/$f.csv" ] || { echo "figures: no $csv/$f.csv" >&2; exit 1; }
done
mkdir -p "$out"

# One reference's line: its median trips per second with the lowest and
# highest round, on the rows of the placement x() picks.
reference() { # reference COLUMN TITLE COLOUR
	echo "  \"\" using (x(0)):(column(\"$1_trips_per_second\")):(column(\"$1_trips_per_second_low\")):(column(\"$1_trips_per_second_high\")) with yerrorlines lc rgb \"$3\" title \"$2\", \\"
}

# One placement's plot: the pair's bits in flow and the handler-less
# references' trips per second (one bit a trip); rows of the other
# placements are left out (NaN).
throughput() { # throughput PLACEMENT FILE TITLE
	cat <<EOF
set output "$out/$2"
set title "$3"
set xlabel ""
set ylabel "per second (median; bars: lowest and highest round)"
set logscale x
set xrange [700:190000]
set yrange [0:*]
set xtics ("1 KiB" 1024, "16 KiB" 16384, "131071 B" 131071)
set key below
set grid ytics
set format y "%.0s%c"
x(p) = strcol("placement") eq "$1" ? column("bytes") : NaN
plot \\
  "$csv/throughput.csv" using (x(0)):(column("pair_bits_per_second")):(column("pair_bits_per_second_low")):(column("pair_bits_per_second_high")) with yerrorlines lw 3 lc rgb "#000000" title "the pair (bits/s, in flow)", \\
$(reference take_spin take-spin "#d62728")
$(reference take_spaced take-spaced "#ff7f0e")
$(reference take_sleep take-sleep "#1f77b4")
$(reference take_handoff take-handoff "#9467bd")
$(reference spin_sleep "spin-then-sleep (the pair's way)" "#2ca02c")
  "" using (x(0)):(column("spin_sleep_kill_trips_per_second")):(column("spin_sleep_kill_trips_per_second_low")):(column("spin_sleep_kill_trips_per_second_high")) with yerrorlines dt 2 lc rgb "#2ca02c" title "the same, kill"
unset logscale
set format y "%g"
EOF
}

# The pair against the fastest reference of each round: pinned, the
# median and the range; unpinned, the range alone; nothing where the
# references were measured wrong (the pair above them).
versus() {
	cat <<EOF
set output "$out/vs_fastest.svg"
set title "The pair in flow against the fastest reference of each round"
set xlabel ""
set ylabel "pair bits/s / reference trips/s"
set logscale x
set xrange [700:190000]
set yrange [0:1.2]
set xtics ("1 KiB" 1024, "16 KiB" 16384, "131071 B" 131071)
set key below
set grid ytics
on(p, shift) = strcol("placement") eq p && column("fastest_reference_wrong") == 0 ? column("bytes") * shift : NaN
plot \\
  "$csv/throughput.csv" using (on("two fixed CPUs", 0.92)):(column("vs_fastest")):(column("vs_fastest_low")):(column("vs_fastest_high")) with yerrorbars pt 7 lc rgb "#000000" title "two fixed CPUs (median, lowest and highest round)", \\
  "" using (on("one CPU", 1.0)):(column("vs_fastest")):(column("vs_fastest_low")):(column("vs_fastest_high")) with yerrorbars pt 5 lc rgb "#1f77b4" title "one CPU", \\
  "" using (on("unpinned", 1.08)):((column("vs_fastest_low") + column("vs_fastest_high")) / 2):(column("vs_fastest_low")):(column("vs_fastest_high")) with yerrorbars pt 0 lc rgb "#808080" title "unpinned (its range alone)", \\
  1 with lines lc rgb "#d62728" dt 2 title "as fast as the round trip"
unset logscale
EOF
}

{
	cat <<EOF
set terminal svg size 760,480 dynamic font "sans,12"
set datafile separator ","
set datafile columnheaders
EOF
	throughput "two fixed CPUs" throughput_fixed_cpus.svg \
		"Two fixed CPUs: the pair and the round trip (references: trips/s)"
	throughput "one CPU" throughput_one_cpu.svg \
		"Every process on one CPU: the pair and the round trip"
	versus
	cat <<EOF
set output "$out/short_message.svg"
set title "A one-character message, from fork to exit"
set xlabel ""
set ylabel "microseconds (median; bars: lowest and highest round)"
set yrange [0:*]
set xrange [-0.6:5.6]
unset logscale
set xtics auto
set boxwidth 0.6
set style fill solid 0.5
unset key
unset grid
set grid ytics
set format y "%g"
plot "$csv/short.csv" using 0:2:xtic(1) with boxes lc rgb "#1f77b4", \\
  "" using 0:2:3:4 with yerrorbars lc rgb "#000000" pt 0 lw 2
set output "$out/crowds.svg"
set title "Clients at once against as many in a row (100-byte messages)"
set xlabel "clients"
set ylabel "at once / in a row (median; bars: lowest and highest round)"
set logscale x
set xrange [0.7:700]
set yrange [0:*]
set xtics (1, 10, 100, 500)
set key below
set style fill empty
on(c) = strcol("cpus") eq c ? column("clients") : NaN
plot "$csv/crowds.csv" using (on("all")):(column("vs_in_a_row")):(column("vs_in_a_row_low")):(column("vs_in_a_row_high")) with yerrorlines lw 2 lc rgb "#000000" title "every CPU", \\
  "" using (on("three")):(column("vs_in_a_row")):(column("vs_in_a_row_low")):(column("vs_in_a_row_high")) with yerrorlines lw 2 lc rgb "#1f77b4" title "three CPUs", \\
  1 with lines lc rgb "#808080" lw 1 notitle
EOF
} | gnuplot
echo "figures: $out/throughput_fixed_cpus.svg, throughput_one_cpu.svg, vs_fastest.svg, short_message.svg, crowds.svg"
