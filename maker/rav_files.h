#pragma once
// File helpers of the decomposition component.
//
//   EnsureDirectory(dir)          create dir (and its parents) mode 0700
//   MakePrivateDirectory(parent)  a new mkdtemp directory inside parent
//   RemoveTree(dir)               remove a directory and everything in it
//   EmptyTree(dir)                remove everything in a directory, keep it
//   RecycleTree(dir)              empty a directory, keeping emptied files as spares
//   IsPrivateDirectory(dir)       a directory of ours that only we can enter
//   MakeTempFile(dir, &path)      an empty file: a spare of dir, else from mkstemp
//   ReadHead(path, buf, size)     the first bytes of a file
//   ReadFileBounded(path, max, &out)  a whole file, refused over max bytes
//   WriteFileExclusive(path, data)    create path exclusively and write
//
// Bad input: every function answers false (or -1) and leaves nothing
// half-made behind; paths are never built from names found in files.

#include <cstdint>
#include <string>
#include <string_view>

namespace rav {

bool EnsureDirectory(const std::string& dir);
bool MakePrivateDirectory(const std::string& parent, std::string& path);
void RemoveTree(const std::string& dir);
void EmptyTree(const std::string& dir);
// Like EmptyTree, but up to kSpareFiles of the regular files stay, emptied
// and renamed "spare-0", "spare-1", ..., for MakeTempFile to hand out again:
// a walk's member files then reuse the last walk's, and a file system makes
// no new file for them (making and removing files is much of a small
// message's cost). Only for a directory no other thread uses.
void RecycleTree(const std::string& dir);
constexpr int kSpareFiles = 8;
bool IsPrivateDirectory(const std::string& dir);
// Returns an open descriptor (close-on-exec, read and write) of an empty
// file under a fresh name in dir, or -1. A spare RecycleTree left in dir is
// taken first (renamed, so it is never handed out twice); else mkstemp.
int MakeTempFile(const std::string& dir, std::string& path);
// Bytes read, or -1 when the file cannot be read.
long ReadHead(const std::string& path, unsigned char* buffer, std::size_t size);
bool ReadFileBounded(const std::string& path, std::uint64_t maxBytes, std::string& out);
bool WriteAll(int fd, std::string_view data);
bool WriteFileExclusive(const std::string& path, std::string_view data);
bool IsRegularFile(const std::string& path);

}  // namespace rav
