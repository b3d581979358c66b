// The resource library's one source: the renamed flags are compiled in beside it.
namespace tavlo::resources {

int countryFlagsLinked() { return 1; }

}  // namespace tavlo::resources
