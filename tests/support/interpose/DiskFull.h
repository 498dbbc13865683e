#pragma once
// For the tests of a disk that fills up: the files and folders written below
// one folder draw on a number of free 4 KiB blocks, as a small filesystem
// holds them; once none is left, a write that needs a new block, or a mkdir,
// fails with ENOSPC. Space that a removal frees is not given back: the disk
// only fills, as it does while others write to it too. Apart from that, one
// fsync of a file below a folder can be made to fail with EIO. The driver
// program that links this file takes over mkdir and mkdirat from the C
// library; its write, pwrite and fsync are taken over in CallKill.cpp, which
// asks the two checks below.
#include <sys/types.h>

#include <cstddef>

namespace diskfull {

// freeBlocks < 0: no limit.
void Start(const char* folder, long freeBlocks);
// The nth (from 1) fsync of a file below folder fails.
void FailFsync(const char* folder, long nth);

// Whether a write of n bytes at offset (-1: where the file's offset is) finds
// no room, or this fsync is the one to fail; errno is set when they do.
bool WriteFails(int fd, std::size_t n, off_t offset);
bool FsyncFails(int fd);

}  // namespace diskfull
