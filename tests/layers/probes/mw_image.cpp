// The middleware is below the image pipeline.
#include "image/sensor_img.h"
