// The shared library has no code of its own: it is the core, linked whole, with only the symbols
// marked KVX_API visible. This unit exists because a library target needs at least one source.
namespace kvx {
[[maybe_unused]] static const char kLibraryName[] = "kvxdisc";
}
