/* Between the command model's ioctl and the storage model. */
#pragma once

/* The variable's value, or `fallback` when it is unset or empty. */
__attribute__((visibility("hidden"))) const char *env_or(const char *name, const char *fallback);

/* The C library's ioctl. */
int storage_real_ioctl(int fd, unsigned long request, void *arg);

/* BLKFLSBUF on one of the board's devices: passed on (or, for a device that is a plain file,
 * an fsync) and journaled as a flush point; `handled` 0 for any other descriptor. */
int storage_blkflsbuf(int fd, unsigned long request, void *arg, int *handled);
