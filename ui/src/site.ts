// The product's web site, whose download page an update that is installed by hand opens: the
// maker's service address of the build (the CMake setting ZC_DEFAULT_SERVER_URL), without a
// trailing "/".
export const PRODUCT_SITE_ORIGIN: string = __ZC_DEFAULT_SERVER_URL__.replace(/\/+$/, "");
