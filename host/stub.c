/* Intentionally empty: built as libm.so and libc.so, the needed-library
 * names a module records. A module calls nothing in them. */
