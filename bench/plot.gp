# The picture of a benchmark run: for each concurrency, the empirical
# distribution of the lateness of the baseline's runs and of the probe's,
# with the probe's targets. ./bootstrap bench (host/lanes/bench.py) writes
# a script that sets these, then appends this file:
#   out         the PNG to write
#   heading     the picture's title: date, machine, concurrencies
#   panels      how many concurrencies
#   label1...   each concurrency's title: rounds, verdicts, the machine
#   busy1...    1 where the machine was busy during that concurrency
#   $late       per concurrency, two blocks of "lateness share": the
#               baseline's runs, then the probe's
#   $targets    per concurrency, a block of two lines "lateness share":
#               the points that the probe's curve passes left of where it
#               meets its targets (the baseline's median + 0.5 ms, then its
#               p95 + 1 ms)
columns = panels < 3 ? panels : 3
rows = (panels + columns - 1) / columns
# Wide enough for the title's machine line, even with one panel.
width = columns == 1 ? 640 : 480 * columns
set terminal pngcairo size width, 420 * rows + 60 font "DejaVu Sans,10"
set encoding utf8
set output out
set multiplot layout rows, columns title heading font ",11"
set key bottom right
set grid
set yrange [0:1.02]
set ytics ("0" 0, "0.25" 0.25, "0.5" 0.5, "0.75" 0.75, "0.95" 0.95, "1" 1)
set xlabel "lateness past the two seconds (ms)"
set ylabel "share of runs ended"
set offsets 0, graph 0.05, 0, 0
do for [i = 1:panels] {
	set title value(sprintf("label%d", i)) textcolor rgb (value(sprintf("busy%d", i)) ? "#b00000" : "black")
	plot $late index 2 * i - 2 using 1:2 with steps lw 2 lc rgb "#3b75af" title "baseline", \
		$late index 2 * i - 1 using 1:2 with steps lw 2 lc rgb "#d1495b" title "probe", \
		$targets index i - 1 every ::0::0 using 1:2 with points pt 2 ps 1.5 lw 2 lc rgb "black" \
			title "median target", \
		$targets index i - 1 every ::1::1 using 1:2 with points pt 6 ps 1.5 lw 2 lc rgb "black" \
			title "p95 target"
}
unset multiplot
