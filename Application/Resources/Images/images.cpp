// The resource library's one source: the rendered images are compiled in beside it.
namespace tavlo::resources {

int interfaceImagesLinked() { return 1; }

}  // namespace tavlo::resources
