// Empty until this module has its first source file.
namespace {
[[maybe_unused]] int placeholder;
}  // namespace
