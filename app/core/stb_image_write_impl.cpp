// The stb_image_write implementation for targets whose system offers the header but no library.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"
