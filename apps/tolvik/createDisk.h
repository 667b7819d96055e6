/*
 * The front end's disk creation: a new virtual disk file through the disk
 * library, with its progress lines and closing line on standard output.
 */
#ifndef TOLVIK_CREATEDISK_H
#define TOLVIK_CREATEDISK_H

#include <string>

/* Disk types 0..3: growable, growable split, preallocated, preallocated
 * split.  Throws std::invalid_argument for bad input and
 * std::runtime_error for a library or file-system failure. */
void CreateDiskUtil(const std::string &path, const std::string &size,
                    const std::string &adapter, unsigned int diskType);

#endif
