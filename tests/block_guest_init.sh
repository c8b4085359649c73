#!/bin/busybox sh
# The first process of the guest that block_power_cut_test.py boots.  Each
# message disk /dev/vdX holds the message's file system on its first
# partition, a second file system for a current directory elsewhere on
# its second, and on its third the marks: records this script writes
# straight to the disk, past every cache, so that they stand in the
# disk's write log between the writes of the runs.  A run's record holds
# what the run printed, so the log shows which writes came after it said
# "Work now complete".  /cases names the runs, one a line:
#   DISK FSTYPE NAME CURRENT-DIRECTORY ARGUMENT STRACE-INJECTION|-
# Each ends with a line "GUEST: ..." on the console; the last is
# "GUEST: all runs done".
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

# stop WHY: says what went wrong and powers the guest off.
stop() {
    echo "GUEST: failed: $1"
    poweroff -f
}

# The modules, in /modules.order, each after those it needs.
while read -r module; do
    insmod "/modules/$module" || stop "insmod $module"
done </modules.order
# xfs writes its log out every 30 seconds; that timer, falling between a
# run's last change and its mark, would hide what a planted fault leaves.
echo 720000 >/proc/sys/fs/xfs/xfssyncd_centisecs
# A sanitizer's leak check cannot work under strace, which plants faults.
export ASAN_OPTIONS=detect_leaks=0

# mark DISK EVENT WHAT [FILE]: writes the next record to DISK's mark
# partition, a line "MARK N EVENT WHAT" and then FILE's bytes.
mark() {
    count=$(cat "/tmp/marks.$1" 2>/dev/null || echo 0)
    { echo "MARK $count $2 $3"; [ -z "$4" ] || cat "$4"; } >/tmp/record
    dd if=/tmp/record of="/dev/${1}3" bs=4096 seek="$count" count=1 \
        conv=sync,notrunc oflag=direct 2>/dev/null || stop "mark on $1"
    echo $((count + 1)) >"/tmp/marks.$1"
}

# Every disk's file systems mounted, and on the disk, before the first run.
for disk in $(cut -d' ' -f1,2 /cases | sort -u | tr ' ' :); do
    name=${disk%%:*}
    type=${disk#*:}
    for i in 1 2 3; do
        [ -b "/dev/$name$i" ] || stop "no /dev/$name$i"
    done
    mkdir -p "/mnt/$name/a" "/mnt/$name/b"
    mount -t "$type" "/dev/${name}1" "/mnt/$name/a" || stop "mount ${name}1"
    mount -t ext4 "/dev/${name}2" "/mnt/$name/b" || stop "mount ${name}2"
done
sync

while read -r disk type name cwd argument inject; do
    if [ "$inject" = - ]; then
        set -- /bin/vantrel "$argument"
    else
        set -- strace -f -qq -o /dev/null -e trace=fsync -e "inject=$inject" \
            /bin/vantrel "$argument"
    fi
    mark "$disk" start "$name"
    (cd "$cwd" && "$@") >/tmp/output 2>&1
    status=$?
    mark "$disk" done "$name $status" /tmp/output
    sync
    mark "$disk" synced "$name"
    echo "GUEST: $type, $name: ended with status $status"
done </cases

for disk in $(cut -d' ' -f1 /cases | sort -u); do
    umount "/mnt/$disk/a" "/mnt/$disk/b" || stop "umount $disk"
done
sync
echo "GUEST: all runs done"
poweroff -f
