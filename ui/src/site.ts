// The product's web site, whose download page an update that is installed by hand opens.
export const PRODUCT_SITE_ORIGIN = "https://www.zephyr-cast.invalid";
