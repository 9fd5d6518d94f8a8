// The matching library is filled by its own component; this unit keeps the target buildable.
namespace matcher {
__attribute__((visibility("default"))) int libraryRevision() { return 0; }
}  // namespace matcher
