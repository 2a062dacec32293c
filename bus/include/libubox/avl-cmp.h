/* Ready-made comparators for avl_init. */
#ifndef LIBUBOX_AVL_CMP_H
#define LIBUBOX_AVL_CMP_H

/* String keys, in strcmp order. */
int avl_strcmp(const void *k1, const void *k2, void *ptr);

#endif
