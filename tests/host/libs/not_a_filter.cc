// A library that loads but exports none of the entry points.
extern "C" {
__attribute__((visibility("default"))) int vgd_not_a_filter = 1;
}
