/*
 * One red-black tree (after the textbook form, with a sentinel per tree)
 * behind both key types.  Entries are single allocations that never move:
 * rebalancing relinks them, it never swaps their contents.
 */
#include "datastruct/rbtree.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Implements an ordered map as a red-black tree and wraps it in C functions, once for string keys
// and once for 64-bit integer keys. A traits type supplies comparison, the duplicate rule and node
// allocation; the tree template does the rest. Insertion descends to a leaf position, links a red
// node and repairs colours upward, while removal unlinks a node and repairs if a black one left
// its place. Callers hold pointers to the public part of a node, which the tree casts back to the
// whole node to step or remove, so such a pointer must come from the same tree and still be in it.
template <typename Pub>
struct Node {
   Pub pub;          // first: a Pub * is a Node *
   Node *left;
   Node *right;
   Node *parent;
   bool red;
};

struct StrTraits {
   using Pub = RbTreeStrNode;
   using Key = const char *;
   static int Compare(Key a, Key b) { return strcmp(a, b); }
   static constexpr bool kUnique = false;

   // The key's bytes sit directly behind the node, so one free releases both and the caller's
   // string may go away after the insert. For "abc", len is 4 with the terminator. Only the key is
   // set here; Insert fills in value, links and colour.
   static Node<Pub> *Make(Key key)
   {
      size_t len = strlen(key) + 1;
      void *mem = malloc(sizeof(Node<Pub>) + len);
      if (mem == nullptr) {
         return nullptr;
      }
      Node<Pub> *n = static_cast<Node<Pub> *>(mem);
      char *copy = reinterpret_cast<char *>(n + 1);
      memcpy(copy, key, len);
      n->pub.key = copy;
      return n;
   }
};

struct IntTraits {
   using Pub = RbTreeIntNode;
   using Key = uint64_t;
   // Compares rather than subtracts: a 64-bit difference does not fit an int, and 0x100000000 - 0
   // cut to 32 bits would read as equal.
   static int Compare(Key a, Key b) { return a < b ? -1 : a > b ? 1 : 0; }
   static constexpr bool kUnique = true;

   static Node<Pub> *Make(Key key)
   {
      Node<Pub> *n = static_cast<Node<Pub> *>(malloc(sizeof(Node<Pub>)));
      if (n != nullptr) {
         n->pub.key = key;
      }
      return n;
   }
};

template <typename Traits>
class Tree {
public:
   using Pub = typename Traits::Pub;
   using Key = typename Traits::Key;
   using N = Node<Pub>;

   // The sentinel stands for every missing child and for the root's parent, and being black it
   // lets the fixups read colours without null checks. Nodes store its address, which lies inside
   // the tree object, so a tree must not be copied or moved once it has entries.
   Tree()
   {
      memset(&nil_, 0, sizeof nil_);
      nil_.left = nil_.right = nil_.parent = &nil_;
      nil_.red = false;
      root_ = &nil_;
   }

   ~Tree()
   {
      N *n = root_;
      // Iterative post-order free through parent links.
      while (n != &nil_) {
         if (n->left != &nil_) {
            n = n->left;
         } else if (n->right != &nil_) {
            n = n->right;
         } else {
            // A leaf is cut from its parent before it is freed; on return to the parent that side
            // reads as empty, so the walk goes on to the other child or frees the parent itself.
            N *parent = n->parent;
            if (parent != &nil_) {
               (parent->left == n ? parent->left : parent->right) = &nil_;
            }
            Free(n);
            n = parent;
         }
      }
   }

   RbTreeValueFree valueFree = nullptr;

   // Returns null both for a duplicate under unique keys and for a failed allocation. In either
   // case the tree is unchanged and value has not been released, so it remains the caller's.
   Pub *Insert(Key key, void *value)
   {
      N *parent = &nil_;
      N *cur = root_;
      int cmp = 0;
      while (cur != &nil_) {
         parent = cur;
         cmp = Traits::Compare(key, cur->pub.key);
         if (cmp == 0 && Traits::kUnique) {
            return nullptr;
         }
         cur = cmp < 0 ? cur->left : cur->right;  // equal keys go right: insertion order
      }
      N *n = Traits::Make(key);
      if (n == nullptr) {
         return nullptr;
      }
      n->pub.value = value;
      n->left = n->right = &nil_;
      n->parent = parent;
      n->red = true;
      if (parent == &nil_) {
         root_ = n;
      } else if (cmp < 0) {
         parent->left = n;
      } else {
         parent->right = n;
      }
      count_++;
      InsertFixup(n);
      return &n->pub;
   }

   // Finds the first entry whose key is not less than key. An equal key still moves the search
   // left, so among duplicates the earliest inserted wins: with 10, 20, 20, 30, asking for 20
   // gives the first 20, 25 gives 30, and 31 gives null.
   Pub *LowerBound(Key key)
   {
      N *cur = root_;
      N *best = nullptr;
      while (cur != &nil_) {
         if (Traits::Compare(cur->pub.key, key) < 0) {
            cur = cur->right;
         } else {
            best = cur;
            cur = cur->left;
         }
      }
      return best == nullptr ? nullptr : &best->pub;
   }

   Pub *Find(Key key)
   {
      Pub *p = LowerBound(key);
      return p != nullptr && Traits::Compare(p->key, key) == 0 ? p : nullptr;
   }

   Pub *First()
   {
      if (root_ == &nil_) {
         return nullptr;
      }
      return &Min(root_)->pub;
   }

   Pub *Next(Pub *p)
   {
      N *n = reinterpret_cast<N *>(p);
      if (n->right != &nil_) {
         return &Min(n->right)->pub;
      }
      // Without a right subtree the successor is the nearest ancestor reached from its left side;
      // climbing out of the last entry ends at the sentinel and gives null.
      N *parent = n->parent;
      while (parent != &nil_ && n == parent->right) {
         n = parent;
         parent = parent->parent;
      }
      return parent == &nil_ ? nullptr : &parent->pub;
   }

   // Frees the entry, its key and, through valueFree, its value. Pointers to other entries stay
   // valid, so a loop that removes as it goes must fetch Next first.
   void Remove(Pub *p)
   {
      N *z = reinterpret_cast<N *>(p);
      N *y = z;
      N *x;
      bool yWasRed = y->red;
      if (z->left == &nil_) {
         x = z->right;
         Transplant(z, z->right);
      } else if (z->right == &nil_) {
         x = z->left;
         Transplant(z, z->left);
      } else {
         // With two children, the successor y is relinked into z's place. x is what fills the gap
         // y leaves, and y's old colour decides whether a repair is needed.
         y = Min(z->right);
         yWasRed = y->red;
         x = y->right;
         if (y->parent == z) {
            // x may be the sentinel, whose parent is not otherwise set on this path; DeleteFixup
            // starts its climb from it.
            x->parent = y;
         } else {
            Transplant(y, y->right);
            y->right = z->right;
            y->right->parent = y;
         }
         Transplant(z, y);
         y->left = z->left;
         y->left->parent = y;
         // Taking z's colour keeps the black count unchanged at z's old place, leaving only y's
         // old place to repair.
         y->red = z->red;
      }
      if (!yWasRed) {
         DeleteFixup(x);
      }
      nil_.parent = &nil_;
      count_--;
      Free(z);
   }

   size_t Count() const { return count_; }

private:
   // The hook is read at this moment, so setting it also covers entries inserted earlier. It is
   // called for a null value too.
   void Free(N *n)
   {
      if (valueFree != nullptr) {
         valueFree(n->pub.value);
      }
      free(n);
   }

   N *Min(N *n)
   {
      while (n->left != &nil_) {
         n = n->left;
      }
      return n;
   }

   // Requires a real right child. In-order sequence is preserved, which keeps duplicates in
   // insertion order.
   void RotateLeft(N *x)
   {
      N *y = x->right;
      x->right = y->left;
      // The guard matters during DeleteFixup, where x can be the sentinel and its parent must
      // survive the rotation.
      if (y->left != &nil_) {
         y->left->parent = x;
      }
      y->parent = x->parent;
      if (x->parent == &nil_) {
         root_ = y;
      } else if (x == x->parent->left) {
         x->parent->left = y;
      } else {
         x->parent->right = y;
      }
      y->left = x;
      x->parent = y;
   }

   void RotateRight(N *x)
   {
      N *y = x->left;
      x->left = y->right;
      if (y->right != &nil_) {
         y->right->parent = x;
      }
      y->parent = x->parent;
      if (x->parent == &nil_) {
         root_ = y;
      } else if (x == x->parent->right) {
         x->parent->right = y;
      } else {
         x->parent->left = y;
      }
      y->right = x;
      x->parent = y;
   }

   void InsertFixup(N *z)
   {
      while (z->parent->red) {
         // The grandparent is a real node, because a red parent cannot be the root.
         N *gp = z->parent->parent;
         if (z->parent == gp->left) {
            N *uncle = gp->right;
            // A red uncle allows recolouring alone, which may move the red-red clash two levels
            // up; a black one is settled by at most two rotations.
            if (uncle->red) {
               z->parent->red = false;
               uncle->red = false;
               gp->red = true;
               z = gp;
            } else {
               if (z == z->parent->right) {
                  z = z->parent;
                  RotateLeft(z);
               }
               z->parent->red = false;
               z->parent->parent->red = true;
               RotateRight(z->parent->parent);
            }
         } else {
            N *uncle = gp->left;
            if (uncle->red) {
               z->parent->red = false;
               uncle->red = false;
               gp->red = true;
               z = gp;
            } else {
               // Inserting 1, 2, 3 arrives here with z = 3: it is already the outer child, so 2
               // turns black, 1 turns red, and rotating left at 1 makes 2 the root.
               if (z == z->parent->left) {
                  z = z->parent;
                  RotateRight(z);
               }
               z->parent->red = false;
               z->parent->parent->red = true;
               RotateLeft(z->parent->parent);
            }
         }
      }
      // The first node arrives red, and recolouring can redden the root.
      root_->red = false;
   }

   // Puts v where u hung, without touching u's children. The parent is written even when v is the
   // sentinel, as Remove relies on that.
   void Transplant(N *u, N *v)
   {
      if (u->parent == &nil_) {
         root_ = v;
      } else if (u == u->parent->left) {
         u->parent->left = v;
      } else {
         u->parent->right = v;
      }
      v->parent = u->parent;
   }

   // Paths through x are one black node short. The loop moves that shortage up or cures it by
   // rotation; a red x ends it by turning black.
   void DeleteFixup(N *x)
   {
      while (x != root_ && !x->red) {
         if (x == x->parent->left) {
            // The sibling is never the sentinel, since its side must hold at least one more black
            // node than x's.
            N *w = x->parent->right;
            // A red sibling is rotated above the parent, giving x a black sibling for the cases
            // below.
            if (w->red) {
               w->red = false;
               x->parent->red = true;
               RotateLeft(x->parent);
               w = x->parent->right;
            }
            // With two black nephews, reddening the sibling shortens its side to match, and the
            // shortage passes to the parent.
            if (!w->left->red && !w->right->red) {
               w->red = true;
               x = x->parent;
            } else {
               // Only the inner nephew is red; this rotation makes the outer one red, as the final
               // rotation needs.
               if (!w->right->red) {
                  w->left->red = false;
                  w->red = true;
                  RotateRight(w);
                  w = x->parent->right;
               }
               w->red = x->parent->red;
               x->parent->red = false;
               w->right->red = false;
               RotateLeft(x->parent);
               // The shortage is cured, so x is set to the root just to end the loop.
               x = root_;
            }
         } else {
            N *w = x->parent->left;
            if (w->red) {
               w->red = false;
               x->parent->red = true;
               RotateRight(x->parent);
               w = x->parent->left;
            }
            if (!w->right->red && !w->left->red) {
               w->red = true;
               x = x->parent;
            } else {
               if (!w->left->red) {
                  w->right->red = false;
                  w->red = true;
                  RotateLeft(w);
                  w = x->parent->left;
               }
               w->red = x->parent->red;
               x->parent->red = false;
               w->left->red = false;
               RotateRight(x->parent);
               x = root_;
            }
         }
      }
      x->red = false;
   }

   N nil_;
   N *root_;
   size_t count_ = 0;
};

using StrTree = Tree<StrTraits>;
using IntTree = Tree<IntTraits>;

}  // namespace

// Deriving gives the C interface two distinct named types, so the compiler rejects passing one
// kind of tree for the other.
struct RbTreeStr : StrTree {};
struct RbTreeInt : IntTree {};

extern "C" {

RbTreeStr *RbTreeStr_Create(void)
{
   return new (std::nothrow) RbTreeStr();
}

void RbTreeStr_SetValueFree(RbTreeStr *tree, RbTreeValueFree valueFree)
{
   tree->valueFree = valueFree;
}

RbTreeStrNode *RbTreeStr_Insert(RbTreeStr *tree, const char *key, void *value)
{
   return tree->Insert(key, value);
}

// Gives the earliest inserted of equal keys; the others follow through RbTreeStr_Next.
RbTreeStrNode *RbTreeStr_Find(RbTreeStr *tree, const char *key)
{
   return tree->Find(key);
}

RbTreeStrNode *RbTreeStr_LowerBound(RbTreeStr *tree, const char *key)
{
   return tree->LowerBound(key);
}

RbTreeStrNode *RbTreeStr_First(RbTreeStr *tree)
{
   return tree->First();
}

RbTreeStrNode *RbTreeStr_Next(RbTreeStr *tree, RbTreeStrNode *node)
{
   return tree->Next(node);
}

void RbTreeStr_Remove(RbTreeStr *tree, RbTreeStrNode *node)
{
   tree->Remove(node);
}

size_t RbTreeStr_Count(const RbTreeStr *tree)
{
   return tree->Count();
}

void RbTreeStr_Destroy(RbTreeStr *tree)
{
   delete tree;
}

RbTreeInt *RbTreeInt_Create(void)
{
   return new (std::nothrow) RbTreeInt();
}

void RbTreeInt_SetValueFree(RbTreeInt *tree, RbTreeValueFree valueFree)
{
   tree->valueFree = valueFree;
}

// An existing key keeps its old value and the call returns null; it does not replace.
RbTreeIntNode *RbTreeInt_Insert(RbTreeInt *tree, uint64_t key, void *value)
{
   return tree->Insert(key, value);
}

RbTreeIntNode *RbTreeInt_Find(RbTreeInt *tree, uint64_t key)
{
   return tree->Find(key);
}

RbTreeIntNode *RbTreeInt_LowerBound(RbTreeInt *tree, uint64_t key)
{
   return tree->LowerBound(key);
}

RbTreeIntNode *RbTreeInt_First(RbTreeInt *tree)
{
   return tree->First();
}

RbTreeIntNode *RbTreeInt_Next(RbTreeInt *tree, RbTreeIntNode *node)
{
   return tree->Next(node);
}

void RbTreeInt_Remove(RbTreeInt *tree, RbTreeIntNode *node)
{
   tree->Remove(node);
}

size_t RbTreeInt_Count(const RbTreeInt *tree)
{
   return tree->Count();
}

void RbTreeInt_Destroy(RbTreeInt *tree)
{
   delete tree;
}

}  // extern "C"
