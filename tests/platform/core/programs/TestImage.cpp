// A shared object for the image-list tests to load: one function to find it by.
extern "C" int tovaranTestImageFunction() { return 42; }
