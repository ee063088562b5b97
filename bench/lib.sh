# Shell helpers shared by the bench scripts. Source this file.

# median FILE FIELD: prints the median of column FIELD (space-separated) of FILE's lines, the mean of the middle two
# for an even count.
median() {
    cut -d' ' -f"$2" -- "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
