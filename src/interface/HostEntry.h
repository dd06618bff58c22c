// What a host needs of the system layer around the library's calls: the library's names for the
// host's files.
#pragma once

#include <string>

// The library speaks Windows paths ("C:\dir\x.iso"); a host names files its own way. "" from
// HostPathOf when the path is on no mapped drive.
std::string LibraryPathOf(const std::string& hostPath);
std::string HostPathOf(const std::string& libraryPath);
