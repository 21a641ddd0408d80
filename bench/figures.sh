#!/usr/bin/env bash
# Draws the benchmark's figures from its CSV files, as SVG, with gnuplot:
# throughput against message size in each placement, the short message's
# bars, and many clients against as many times one.
# usage: bench/figures.sh CSV_FOLDER FIGURE_FOLDER
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 CSV_FOLDER FIGURE_FOLDER" >&2; exit 64; }
csv=$1
out=$2
for f in throughput short many; do
	[ -s "$csv/$f.csv" ] || { echo "figures: no $csv/$f.csv" >&2; exit 1; }
done
mkdir -p "$out"

# One placement's plot: the pair's bits and the references' trips per
# second (one bit a trip), each the median with its lowest and highest
# round; rows of the other placement are left out (NaN).
throughput() { # throughput PLACEMENT FILE TITLE
	cat <<EOF
set output "$out/$2"
set title "$3"
set xlabel ""
set ylabel "per second (median; bars: lowest and highest round)"
set logscale xy
set xrange [700:190000]
set xtics ("1 KiB" 1024, "16 KiB" 16384, "131071 B" 131071)
set key below
set grid ytics
set format y "%.0s%c"
x(p) = strcol("placement") eq "$1" ? column("bytes") : NaN
plot \\
  "$csv/throughput.csv" using (x(0)):(column("pair_bits_per_second")):(column("pair_bits_per_second_low")):(column("pair_bits_per_second_high")) with yerrorlines lw 3 lc rgb "#000000" title "the pair (bits/s)", \\
  "" using (x(0)):(column("take_spin_trips_per_second")):(column("take_spin_trips_per_second_low")):(column("take_spin_trips_per_second_high")) with yerrorlines lc rgb "#d62728" title "take-spin", \\
  "" using (x(0)):(column("take_sleep_trips_per_second")):(column("take_sleep_trips_per_second_low")):(column("take_sleep_trips_per_second_high")) with yerrorlines lc rgb "#1f77b4" title "take-sleep", \\
  "" using (x(0)):(column("spinning_trips_per_second")):(column("spinning_trips_per_second_low")):(column("spinning_trips_per_second_high")) with yerrorlines lc rgb "#ff7f0e" title "spinning", \\
  "" using (x(0)):(column("yielding_trips_per_second")):(column("yielding_trips_per_second_low")):(column("yielding_trips_per_second_high")) with yerrorlines lc rgb "#2ca02c" title "yielding", \\
  "" using (x(0)):(column("sleeping_trips_per_second")):(column("sleeping_trips_per_second_low")):(column("sleeping_trips_per_second_high")) with yerrorlines lc rgb "#9467bd" title "sleeping"
unset logscale
unset xrange
unset xtics
set xtics
EOF
}

{
	cat <<EOF
set terminal svg size 760,480 dynamic font "sans,12"
set datafile separator ","
set datafile columnheaders
EOF
	throughput unpinned throughput_unpinned.svg \
		"Unpinned: the pair and the round trip (references: trips/s)"
	throughput "one CPU" throughput_one_cpu.svg \
		"Every process on one CPU: the pair and the round trip"
	cat <<EOF
set output "$out/short_message.svg"
set title "A one-character message, from fork to exit and line"
set xlabel ""
set ylabel "microseconds (median; bars: lowest and highest round)"
set yrange [0:*]
set xrange [-0.6:2.6]
set boxwidth 0.6
set style fill solid 0.5
unset key
unset grid
set grid ytics
set format y "%g"
plot "$csv/short.csv" using 0:2:xtic(1) with boxes lc rgb "#1f77b4", \\
  "" using 0:2:3:4 with yerrorbars lc rgb "#000000" pt 0 lw 2
set output "$out/many_clients.svg"
set title "Clients started at once (100-byte messages)"
set xlabel "clients"
set ylabel "wall time / (N x one client alone)"
set logscale x
set xrange [0.7:700]
set yrange [0:*]
set xtics (1, 10, 100, 500)
plot "$csv/many.csv" using 1:(column("vs_n_times_one")):(column("vs_n_times_one_low")):(column("vs_n_times_one_high")) with yerrorlines lw 2 lc rgb "#000000", \\
  1 with lines lc rgb "#808080" lw 1
EOF
} | gnuplot
echo "figures: $out/throughput_unpinned.svg, throughput_one_cpu.svg, short_message.svg, many_clients.svg"
