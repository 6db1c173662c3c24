#pragma once
// The library's export: visible from the shared object, which hides everything else.
#define TESSALINE_TUNNEL_EXPORT __attribute__((visibility("default")))
