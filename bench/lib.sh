# Shell helpers shared by the bench scripts. Source this file.

# median FILE FIELD: prints the median of column FIELD (space-separated) of FILE's lines, the mean of the middle two
# for an even count.
median() {
    cut -d' ' -f"$2" -- "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# storage_note FOLDER: prints one line on the file system that holds FOLDER (its type, its mount options and, for
# ext4, whether it keeps a journal), since the log's durable write and the freeing of the log it replaces are spent
# there: on ext4 without a journal and with `discard`, freeing a replaced log's blocks waits for the disk.
storage_note() {
    local type options device journal=""
    read -r type options device < <(findmnt -n -o FSTYPE,OPTIONS,SOURCE --target "$1" 2>/dev/null || echo "? ? ?")
    if [[ $type == ext4 ]]; then
        # Every mounted ext4 journal has a folder named after its device in /proc/fs/jbd2.
        journal="; no journal"
        if compgen -G "/proc/fs/jbd2/${device##*/}-*" >/dev/null; then journal="; a journal"; fi
    fi
    echo "storage of the logs: $type on $device ($options$journal)"
}

# page_reporting_kib: prints how many KiB of freed memory the kernel has handed back to a hypervisor so far (free page
# reporting), or nothing where it does not. Memory handed back costs a fault in the host when it is next used, so a
# sitting that hands back a lot pays for fresh memory that a physical machine would not.
page_reporting_kib() {
    local file=/sys/module/page_reporting/parameters/reported_kib
    if [[ -r $file ]]; then cat -- "$file"; fi
}
