// CoresetTree views: nodes of a generalised level, the text print-out and the tree plot.
#include <cctype>
#include <string>
#include <vector>

#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

// Goes through Python's str(), so None becomes "None" and a failing __str__ surfaces as an error
// here.
py::str text(py::handle obj) { return py::str(obj); }

// The level list root level first.
py::object root_first(py::handle self) {
    // self.tree is stored leaf level first. The reversed slice is a new sequence holding the same
    // nodes, so with 3 levels index 0 here is tree[2], the root. The stored order is left alone.
    return item(self.attr("tree"), builtins().attr("slice")(py::none(), py::none(), -1));
}

bool has_model_function(py::handle self) { return !self.attr("model_train_function").is_none(); }

// Number of entries of a node's selected indexes (first dimension).
py::int_ c_size(py::handle node) { return py::int_(py::len(node.attr("indexes"))); }

// " [min_idx=.., max_idx=..]" for non-empty 64-bit integer or float index arrays, else "".
py::str index_range(py::handle indexes) {
    // Indexes without a dtype, such as a plain list, give None here and so no range text.
    py::object dtype = py::getattr(indexes, "dtype", py::none());
    // The length test must come before min() and max(), which raise on an empty NumPy array.
    if (dtype.is_none() || py::len(indexes) == 0) return py::str("");
    py::object np = qm::g("np");
    bool wide = dtype.equal(np.attr("dtype")("int64")) || dtype.equal(np.attr("dtype")("float64"));
    if (!wide) return py::str("");
    return py::str(" [min_idx=") + text(indexes.attr("min")()) + py::str(", max_idx=") +
           text(indexes.attr("max")()) + py::str("]");
}

// A zero or negative n gives an empty string, so level 0 simply gets no indent.
py::str repeat(const char* s, long n) {
    std::string out;
    for (long i = 0; i < n; ++i) out += s;
    return py::str(out);
}

// ---------------------------------------------------------------- graph helpers

// Edge widths are numbers, except for NetworkX releases before 2.8.6, which want text.
bool widths_as_text() {
    // Reads up to three leading numbers of the version: "2.8" gives 2, 8, 0 after padding, and
    // "3.0rc1" gives 3, 0, 0 because reading stops at the first character that is neither a digit
    // nor a separating dot. A suffix is ignored, so "2.8.6rc1" counts as 2.8.6.
    std::string v = py::str(qm::g("nx").attr("__version__")).cast<std::string>();
    std::vector<long> parts;
    size_t i = 0;
    while (i < v.size() && parts.size() < 3) {
        if (!std::isdigit(static_cast<unsigned char>(v[i]))) break;
        long n = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
            n = n * 10 + (v[i++] - '0');
        parts.push_back(n);
        if (i < v.size() && v[i] == '.')
            ++i;
        else
            break;
    }
    while (parts.size() < 3) parts.push_back(0);
    // The first part that differs decides. 2.10.0 is not older than 2.8.6, since 10 is above 8 as
    // a number, though a text comparison would say otherwise.
    const long bound[3] = {2, 8, 6};
    for (int k = 0; k < 3; ++k)
        if (parts[k] != bound[k]) return parts[k] < bound[k];
    // All three parts are equal, so this is exactly the first release that takes numbers.
    return false;
}

// Only the widths 1.5 and 0.5 are in use. In text form everything but 1.5 becomes "0.5", so a new
// width needs its own case here.
py::object width(double w) {
    if (widths_as_text()) return w == 1.5 ? py::str("1.5") : py::str("0.5");
    return py::float_(w);
}

// NetworkX updates the attributes when the name already exists, so adding a node twice is harmless
// and the last colour and size win. draw() reads both attributes from each node, so neither may be
// left out.
void add_node(py::handle graph, py::handle name, const char* color, int size) {
    graph.attr("add_node")(name, py::arg("node_color") = color, py::arg("node_size") = size);
}

// NetworkX creates a missing end node without attributes, and draw() would then fail on its
// missing colour. Both ends must therefore also go through add_node before the graph is drawn.
void add_edge(py::handle graph, py::handle from, py::handle to, const char* color, double w) {
    graph.attr("add_edge")(from, to, py::arg("color") = color, py::arg("width") = width(w));
}

// The name is also the node's identity in the graph. Including the id keeps the chains of
// different nodes apart: step 0 for "2.1" is "0.hidden.", a line break, then "2.1".
py::str hidden_name(long h, py::handle node_id) {
    return py::str(std::to_string(h) + ".hidden.\n") + text(node_id);
}

// ---------------------------------------------------------------- plot helpers

constexpr double kMaxFigureInches = 65536 / 300 - 1;  // 217

// Returns inches as (width, height), the order matplotlib expects for figsize. With 4 levels and
// 20 leaves this is 42 by 12.
py::tuple figure_size(py::handle self) {
    py::object levels = self.attr("tree");
    long n_levels = static_cast<long>(py::len(levels));
    // In stored order, index 0 is the leaf level, normally the widest one. An empty tree counts as
    // 0 leaves and falls back to the minimum size.
    long n_leaves = n_levels > 0 ? static_cast<long>(py::len(item(levels, 0))) : 0;
    py::object mn = builtins().attr("min");
    py::object mx = builtins().attr("max");
    // Height is kept between 8 and 217 inches: one level asks for 4.8 and gets 8.
    py::object height = mn(mx(py::float_(2.4 * (n_levels + 1)), py::float_(8.0)),
                           py::int_(static_cast<long>(kMaxFigureInches)));
    // Width is kept between 16 and 217 inches: 200 leaves ask for 402 and get 217.
    py::object width = mn(mx(py::float_(2.0 * (n_leaves + 1)), py::float_(16.0)),
                          py::int_(static_cast<long>(kMaxFigureInches)));
    return py::make_tuple(width, height);
}

// The output file name: the caller's name with ".png", or a timestamped default.
py::str output_name(py::handle self, py::handle name) {
    // An empty name is treated like None and gets the default.
    if (!name.is_none() && py::len(name) > 0) {
        // The borrow does no type check, so name must already be a Python str.
        py::str n = py::reinterpret_borrow<py::str>(name);
        // The test is case-sensitive: "a.png" stays as it is, while "a.PNG" becomes "a.PNG.png".
        if (truthy(n.attr("endswith")(".png"))) return n;
        return py::str(n + py::str(".png"));
    }
    // The time in milliseconds keeps successive default names apart. Two plots of trees with the
    // same header within one millisecond would share a name.
    py::object ms = builtins().attr("round")(qm::g("time")() * py::int_(1000));
    return py::str(py::str("tree_plot_") + text(ms) + py::str("_") +
                   text(self.attr("_tree_desc_header")()) + py::str(".png"));
}

// A file name must stay inside the target directory.
void check_name(py::handle name) {
    if (name.is_none()) return;
    // The forward slash is listed on its own so that it is refused whatever the platform's
    // separator is. os.altsep is None where there is no second separator, hence the skip below.
    std::vector<py::object> seps = {py::str("/"), qm::g("os").attr("sep"),
                                    qm::g("os").attr("altsep")};
    for (auto& sep : seps) {
        if (sep.is_none()) continue;
        // A result of -1 means the containment test itself raised, for example because name is not
        // a string. That Python error has to be passed on before the result is read as yes or no.
        int in = PySequence_Contains(name.ptr(), sep.ptr());
        if (in < 0) qm::throw_pending();
        if (in)
            qm::raise(PyExc_ValueError,
                      qm::format("name must be a file name without a path separator, got {!r}",
                                 name));
    }
}

// Builds the graph through the three traversals, then lays it out and draws it. The tree traversal
// must run first because the other two take the heads it returns.
py::object draw(py::handle self) {
    py::object graph = qm::g("nx").attr("DiGraph")();
    py::object heads = item(self.attr("_traverse_tree")(py::arg("graph") = graph), 1);
    self.attr("_traverse_orphans")(heads, py::arg("graph") = graph);
    self.attr("_traverse_buffer")(heads, py::arg("graph") = graph);

    // These lists are matched to edges and nodes purely by position. They are filled in the
    // graph's own iteration order, which nx.draw also follows by default, so the graph must not
    // change between here and the draw call.
    py::list edge_colors, edge_widths, node_colors, node_sizes;
    py::object edges = graph.attr("edges");
    for (py::handle e : edges) {
        // graph[u][v] is the attribute dict of the edge from u to v.
        py::object attrs = item(item(graph, item(e, 0)), item(e, 1));
        edge_colors.append(item(attrs, py::str("color")));
        edge_widths.append(item(attrs, py::str("width")));
    }
    py::object nodes = graph.attr("nodes")(py::arg("data") = true);
    for (py::handle n : nodes) {
        py::object data = item(n, 1);
        node_colors.append(item(data, py::str("node_color")));
        node_sizes.append(item(data, py::str("node_size")));
    }
    py::tuple size = figure_size(self);
    // The layout runs before the figure is created, so a failure here, such as a missing dot
    // program, leaves no open figure behind.
    py::object pos = qm::g("graphviz_layout")(graph, py::arg("prog") = "dot");
    py::object plt = qm::g("plt");
    // This becomes pyplot's current figure. The title, nx.draw and the later savefig in save() all
    // act on the current figure instead of being handed this one.
    py::object fig = plt.attr("figure")(py::arg("figsize") = size);
    plt.attr("title")(self.attr("_tree_desc_header")());
    qm::g("nx").attr("draw")(graph, py::arg("pos") = pos, py::arg("font_size") = 9,
                             py::arg("font_color") = "midnightblue",
                             py::arg("node_color") = node_colors,
                             py::arg("edge_color") = edge_colors, py::arg("width") = edge_widths,
                             py::arg("node_size") = node_sizes, py::arg("node_shape") = "s",
                             py::arg("with_labels") = true, py::arg("style") = "solid",
                             py::arg("arrows") = true);
    return fig;
}

// Render the current figure as PNG bytes and write them into the directory.
py::object save(py::handle self, py::handle path, py::handle file_name) {
    py::object sm = qm::g("StorageManager")();
    // Checked before rendering, so a wrong path fails early. safe_plot() turns this error type
    // into a message.
    if (!truthy(sm.attr("is_dir")(path)))
        qm::raise(PyExc_FileNotFoundError,
                  py::str(py::str("Path ") + text(path) +
                          py::str(" doesn't exist or is not a directory"))
                      .cast<std::string>());
    py::object full = sm.attr("joinpath")(path, file_name);
    // Rendering into memory lets the storage manager do the actual write, so local and other paths
    // take the same route.
    py::object buf = qm::g("io").attr("BytesIO")();
    // A buffer has no file extension to choose a format from, so matplotlib uses its configured
    // default, which is PNG unless the settings were changed.
    qm::g("plt").attr("savefig")(buf, py::arg("bbox_inches") = "tight");
    sm.attr("dump_bytes")(buf.attr("getvalue")(), full);
    // Local results come back as a pathlib.Path, others in the form joinpath returned.
    if (truthy(sm.attr("is_local")(full))) return qm::g("pathlib").attr("Path")(full);
    return full;
}

}  // namespace

// ---------------------------------------------------------------- generalised levels

qm::Fn m_get_all_nodes_at_some_generalised_level() {
    return qm::Fn("get_all_nodes_at_some_generalised_level", {P("self"), P("level")},
                  [](qm::Args& a) -> py::object {
                      // Heads below the requested level are included, and empty nodes are dropped
                      // because exclude_empty keeps its default of true.
                      py::object res = a.self().attr("_get_level_nodes")(
                          a[1], true, py::arg("return_buffer") = true);
                      // The helper returns levels, indexes, nodes, buffer. Callers of this method
                      // get nodes first: nodes, levels, indexes, buffer.
                      return py::make_tuple(item(res, 2), item(res, 0), item(res, 1),
                                            item(res, 3));
                  });
}

// Collects three parallel lists: first the heads deeper than the requested level, then the nodes
// of the level itself. For level 1, a head keyed (2, 4) is added from level 2, followed by all of
// level 1. The result has four entries instead of three when return_buffer is set.
qm::Fn p_get_level_nodes() {
    return qm::Fn(
               "_get_level_nodes",
               {P("self"), P("level").ann("int"), P("include_orphans_heads").ann("bool"),
                P("exclude_empty").ann("bool").dflt(py::bool_(true)),
                P("return_buffer").ann("bool").dflt(py::bool_(false))},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   // operator.index accepts integer-like values such as NumPy integers and raises
                   // TypeError for a float, so 2.0 is not silently converted.
                   long level = py::module_::import("operator").attr("index")(a[1]).cast<long>();
                   // Without this check, Python indexing would take -1 as the last level of the
                   // view, the leaves.
                   if (level < 0)
                       qm::raise(PyExc_IndexError,
                                 "Negative level " + std::to_string(level) +
                                     ": levels count from 0 at the root");
                   py::object view = root_first(s);
                   long n_levels = static_cast<long>(py::len(view));
                   py::list levels, indexes, nodes;
                   if (truthy(a[2])) {
                       py::object heads = item(s.attr("_traverse_tree")(), 1);
                       // The return value is dropped, so orphan heads can reach the loop below
                       // only by being written into heads.
                       s.attr("_traverse_orphans")(heads);
                       for (py::handle key : heads) {
                           // Head keys are (level, index), with the level counted from the root as
                           // in view.
                           long l = item(key, 0).cast<long>();
                           // A head on the requested level is added by the loop over that level
                           // further down and would otherwise appear twice.
                           if (l <= level) continue;
                           py::object i = item(key, 1);
                           levels.append(py::int_(l));
                           indexes.append(i);
                           nodes.append(item(item(view, l), i));
                       }
                   }
                   // Valid levels run from 0 to n_levels - 1: with 3 levels, 3 is refused and the
                   // message names 2 as the largest.
                   if (level >= n_levels)
                       qm::raise(PyExc_ValueError,
                                 "The provided level value is too big. Please select for the "
                                 "`level` parameter a value value between 0 and " +
                                     std::to_string(n_levels - 1) + ".");
                   long i = 0;
                   for (py::handle node : item(view, level)) {
                       levels.append(py::int_(level));
                       indexes.append(py::int_(i++));
                       nodes.append(node);
                   }
                   if (truthy(a[3])) {
                       // The positions refer to the combined lists, so all three are filtered with
                       // the same ones to stay parallel. If the second of three nodes is empty,
                       // positions 0 and 2 are kept. Indexes still hold each node's place in its
                       // level, not its place in the result.
                       py::object keep = s.attr("_non_empty_nodes_indexes")(nodes);
                       py::list kl, ki, kn;
                       for (py::handle p : keep) {
                           kl.append(item(levels, p));
                           ki.append(item(indexes, p));
                           kn.append(item(nodes, p));
                       }
                       levels = kl;
                       indexes = ki;
                       nodes = kn;
                   }
                   // The buffer node is handed over as it is; exclude_empty does not apply to it.
                   if (truthy(a[4]))
                       return py::make_tuple(levels, indexes, nodes, s.attr("buffer_node"));
                   return py::make_tuple(levels, indexes, nodes);
               })
        .ret("tuple");
}

qm::Fn p_non_empty_nodes_indexes() {
    return qm::Fn("_non_empty_nodes_indexes", {P("self"), P("nodes").typed("list")},
                  [](qm::Args& a) -> py::object {
                      py::list flags;
                      for (py::handle node : a[1])
                          flags.append(py::bool_(!truthy(node.attr("is_empty")())));
                      // np.where returns one array per dimension. The flags form a flat list, so
                      // entry 0 holds all the positions, and it is an empty array when no node
                      // qualifies.
                      return item(qm::g("np").attr("where")(flags), 0);
                  })
        .ret("np.ndarray");
}

// ---------------------------------------------------------------- text print-out

qm::Fn m_print() {
    // Calls to_string through the Python object, so an override in a subclass also changes what is
    // printed.
    return qm::Fn("print", {P("self")}, [](qm::Args& a) -> py::object {
        py::object out = a.self().attr("to_string")();
        qm::print(out);
        return py::none();
    });
}

// Each traversal appends its own lines to the shared list, so the order of the calls is the order
// of the sections: tree, orphans, buffer. The heads from the first call feed the other two.
qm::Fn m_to_string() {
    return qm::Fn("to_string", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle s = a.self();
        py::str header = py::str(py::str("==================== ") +
                                 text(s.attr("_tree_desc_header")()) +
                                 py::str(" ===================="));
        // The header's length sets the width of the section rules and the closing line.
        long width = static_cast<long>(py::len(header));
        py::list lines;
        lines.append(header);
        py::object heads = item(s.attr("_traverse_tree")(py::arg("print_lines") = lines), 1);
        const char* orphans = "-------------------- Orphans: ";
        // 30 is the length of the orphans prefix, so the line ends level with the header. Changing
        // the label means changing this number too.
        lines.append(py::str(py::str(orphans) + repeat("-", width - 30)));
        s.attr("_traverse_orphans")(heads, py::arg("print_lines") = lines);
        const char* buffer = "-------------------- Buffer: ";
        // The buffer prefix is one character shorter, hence 29.
        lines.append(py::str(py::str(buffer) + repeat("-", width - 29)));
        s.attr("_traverse_buffer")(heads, py::arg("print_lines") = lines);
        lines.append(repeat("=", width));
        return py::str("\n").attr("join")(lines);
    });
}

qm::Fn p_verbose_due() {
    return qm::Fn("_verbose_due", {P("self"), P("due").typed("dict")},
                  [](qm::Args& a) -> py::object {
                      // Works on a fresh dict, so the caller's one keeps its nested counts.
                      py::dict out;
                      for (auto kv : py::reinterpret_borrow<py::dict>(a[1])) {
                          // Also true for dict subclasses. Nested counts become one-line text such
                          // as "50=(0=20,1=30)" for a classification tree; other values are kept
                          // unchanged.
                          if (PyDict_Check(kv.second.ptr()))
                              out[kv.first] = a.self().attr("_to_n_represents_str")(kv.second,
                                                                                    false);
                          else
                              out[kv.first] = kv.second;
                      }
                      return py::str(out);
                  })
        .ret("str");
}

qm::Fn p_tree_desc_header() {
    // The text serves as print-out header, plot title and part of the default file name, so a
    // change here shows in all three.
    return qm::Fn("_tree_desc_header", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle s = a.self();
        py::object sp = s.attr("sample_params");
        py::object size;
        // When sizes are given per class, the total is shown: {0: 50, 1: 70} prints
        // coreset_size=120. The type is tested first, so class_size is read only from
        // classification parameters.
        if (is_instance(sp, qm::g("CoresetSampleParamsClassification")) &&
            !sp.attr("class_size").is_none())
            size = builtins().attr("sum")(sp.attr("class_size").attr("values")());
        else
            size = s.attr("coreset_size");
        return py::str(text(s.attr("optimized_for")) + py::str(" tree, ") +
                       text(s.attr("coreset_cls").attr("__name__")) +
                       py::str(", coreset_size=") + text(size) + py::str(", chunk_size=") +
                       text(s.attr("chunk_size")));
    });
}

qm::Fn p_to_n_represents_str() {
    // For classification, counts is a dict of class to count and the total goes in front: {1: 30,
    // 0: 20} gives "50=(0=20,1=30)". The multiline form breaks the line after "=" and after each
    // comma, which keeps plot labels narrow.
    return qm::Fn("_to_n_represents_str",
                  {P("self"), P("n_represents").ann("int or dict"), P("multiline").ann("bool")},
                  [](qm::Args& a) -> py::object {
                      py::handle counts = a[1];
                      // Without classes the count is printed directly and the multiline flag has
                      // no effect.
                      if (!truthy(a.self().attr("is_classification"))) return text(counts);
                      bool multi = truthy(a[2]);
                      std::string out =
                          text(builtins().attr("sum")(counts.attr("values")())).cast<std::string>();
                      out += multi ? "=\n(" : "=(";
                      // Sorting makes the text independent of insertion order, but the class keys
                      // must be comparable with each other.
                      py::list keys = builtins().attr("sorted")(counts);
                      size_t n = py::len(keys);
                      for (size_t i = 0; i < n; ++i) {
                          if (i > 0) out += multi ? "\n" : ",";
                          py::object key = keys[i];
                          out += text(key).cast<std::string>() + "=" +
                                 text(item(counts, key)).cast<std::string>();
                          // In multiline form the comma ends the line and the break comes at the
                          // start of the next pass, so the last entry gets neither.
                          if (multi && i + 1 < n) out += ",";
                      }
                      out += ")";
                      return py::str(out);
                  });
}

Static p_node_idx_str() {
    return {qm::Fn("_node_idx_str", {P("node_idx").typed("int")},
                   [](qm::Args& a) -> py::object {
                       // A negative index marks the buffer, which has no position within a level.
                       if (a[0] < py::int_(0)) return py::str("buffer");
                       return text(a[0]);
                   })
                .ret("str")};
}

Static p_node_id_str() {
    return {qm::Fn("_node_id_str",
                   {P("is_head").ann("bool"), P("level").typed("int"), P("node_idx").typed("int")},
                   [](qm::Args& a) -> py::object {
                       // Follows the same rule for negative indexes as _node_idx_str. Level 2,
                       // index 3 gives "2.3", or "2.3.head" for a head, and index -1 gives
                       // "2.buffer".
                       py::str idx = a[2] < py::int_(0) ? py::str("buffer") : text(a[2]);
                       py::str label = py::str(text(a[1]) + py::str(".") + idx);
                       if (truthy(a[0])) return py::str(label + py::str(".head"));
                       return label;
                   })
                .ret("str")};
}

qm::Fn p_generate_print_line() {
    return qm::Fn("_generate_print_line",
                  {P("self"), P("is_head").ann("bool"), P("level").typed("int"),
                   P("node").ann("Node"), P("node_id_str").typed("str")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::handle node = a[3];
                      // Ten spaces per level, so a node on level 2 starts at column 20.
                      py::str indent = repeat("          ", a[2].cast<long>());
                      // A head gets an extra "(head)" line above it, and the indent is repeated so
                      // that both lines start in the same column.
                      py::str line = truthy(a[1]) ? py::str(indent + py::str("(head)\n") + indent)
                                                  : indent;
                      py::object indexes = node.attr("indexes");
                      line = py::str(line + text(a[4]) + py::str(" --- c_size=") +
                                     text(c_size(node)) + index_range(indexes) +
                                     py::str(", n_represents=") +
                                     text(s.attr("_to_n_represents_str")(
                                         node.attr("n_represents"), false)));
                      // Model state is mentioned only when the tree has a training function;
                      // otherwise a missing model is normal and not worth printing. When one is
                      // absent, the stored model_err is shown as the reason.
                      if (has_model_function(s)) {
                          if (!node.attr("model").is_none())
                              line = py::str(line + py::str(", model=OK"));
                          else
                              line = py::str(line + py::str(", model=ABSENT (") +
                                             text(node.attr("model_err")) + py::str(")"));
                      }
                      return line;
                  })
        .ret("str");
}

// ---------------------------------------------------------------- tree plot

qm::Fn p_graph_strs() {
    // Returns the count text and the full label. A node "1.0" with a model, 50 selected indexes
    // and a count of 100 is labelled "1.0 [M]", "c_size=50" and "n_rep=100" on three lines.
    return qm::Fn("_graph_strs", {P("self"), P("node").ann("Node"), P("node_id_str").typed("str")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::handle node = a[1];
                      py::object count =
                          s.attr("_to_n_represents_str")(node.attr("n_represents"), true);
                      py::str label = py::reinterpret_borrow<py::str>(a[2]);
                      if (has_model_function(s))
                          label = py::str(label + py::str(node.attr("model").is_none() ? " [N/A]"
                                                                                       : " [M]"));
                      label = py::str(label + py::str("\nc_size=") + text(c_size(node)) +
                                      py::str("\nn_rep=") + text(count));
                      return py::make_tuple(count, label);
                  })
        .ret("tuple");
}

Static p_add_plot_standard_node() {
    return {qm::Fn("_add_plot_standard_node",
                   {P("graph").ann("nx.DiGraph"), P("node").typed("str"),
                    P("is_head").ann("bool").dflt(py::bool_(false))},
                   [](qm::Args& a) -> py::object {
                       // Heads get the darker shade; the size is the same for both kinds.
                       add_node(a[0], a[1], truthy(a[2]) ? "lightslategrey" : "lightsteelblue",
                                5000);
                       return py::none();
                   })
                .ret("None")};
}

Static p_add_plot_standard_edge() {
    return {qm::Fn("_add_plot_standard_edge",
                   {P("graph").ann("nx.DiGraph"), P("node_from").typed("str"),
                    P("node_to").typed("str")},
                   [](qm::Args& a) -> py::object {
                       // Only the edge is styled here. Both nodes need their own add call to have
                       // a colour and size.
                       add_edge(a[0], a[1], a[2], "black", 1.5);
                       return py::none();
                   })
                .ret("None")};
}

Static p_add_plot_leaf() {
    return {qm::Fn("_add_plot_leaf",
                   {P("graph").ann("nx.DiGraph"), P("node_from").typed("str"),
                    P("leaf_to").typed("str")},
                   [](qm::Args& a) -> py::object {
                       // The leaf is added with its style before the edge refers to it. The node
                       // it hangs from must be added by the caller.
                       add_node(a[0], a[2], "pink", 2500);
                       add_edge(a[0], a[1], a[2], "red", 0.5);
                       return py::none();
                   })
                .ret("None")};
}

Static p_add_plot_buffer_node() {
    return {qm::Fn("_add_plot_buffer_node",
                   {P("graph").ann("nx.DiGraph"), P("node_buffer").typed("str")},
                   [](qm::Args& a) -> py::object {
                       // No edge is added with it, so the buffer stands apart unless the caller
                       // links it.
                       add_node(a[0], a[1], "mediumturquoise", 5000);
                       return py::none();
                   })
                .ret("None")};
}

Static p_add_plot_hidden_nodes() {
    // dot ranks nodes by their edges, so a node without a parent would land at the top. A pale
    // chain of one node per level above pushes it down: for level 2 the chain is step 0, step 1,
    // then node_to. Level 0 needs no chain and adds nothing.
    return {qm::Fn("_add_plot_hidden_nodes",
                   {P("graph").ann("nx.DiGraph"), P("node_to").typed("str"),
                    P("node_id").typed("str"), P("level").typed("int")},
                   [](qm::Args& a) -> py::object {
                       py::handle graph = a[0];
                       long top = a[3].cast<long>();
                       for (long h = 0; h < top; ++h) {
                           py::str name = hidden_name(h, a[2]);
                           add_node(graph, name, "gainsboro", 500);
                           py::object target;
                           // The last link ends at the real node, which must get its own style
                           // from another add call.
                           if (h == top - 1) {
                               target = py::reinterpret_borrow<py::object>(a[1]);
                           } else {
                               target = hidden_name(h + 1, a[2]);
                               // The next pass adds this node again as its starting point, with
                               // the same attributes, so the repeat changes nothing.
                               add_node(graph, target, "gainsboro", 500);
                           }
                           add_edge(graph, name, target, "gainsboro", 0.5);
                       }
                       return py::none();
                   })
                .ret("None")};
}

// The layout's DOT parser (pyparsing) keeps the exceptions of its last parse in a class-wide
// memo; their tracebacks hold the calling frames, and with them the caller's service, until
// the next parse. The memo is emptied once the plot is done.
static void drop_parse_memo() {
    // The captured Python error is dropped on purpose: a failed clean-up must not replace the
    // outcome of the plot.
    qm::python_error([] {
        // Looking in sys.modules avoids importing pyparsing just to clear it. If it was never
        // loaded, there is nothing to empty.
        py::object mod = qm::g("sys").attr("modules").attr("get")("pyparsing");
        if (mod.is_none()) return;
        py::object elem = py::getattr(mod, "ParserElement", py::none());
        py::object reset = elem.is_none() ? elem : py::getattr(elem, "reset_cache", py::none());
        // Older pyparsing releases know the method only under its camel-case name.
        if (reset.is_none() && !elem.is_none()) reset = py::getattr(elem, "resetCache", py::none());
        if (!reset.is_none()) reset();
    });
}

// With a path the plot is saved, closed and its location returned. Without one, None is returned
// and the figure stays open as pyplot's current figure, so the caller can still show it.
qm::Fn m_plot() {
    return qm::Fn("plot",
                  {P("self"), P("path").ann("Optional[Union[str, os.PathLike]]").none(),
                   P("name").typed("str").none()},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // Runs before any drawing, so a bad name costs no layout work and leaves no
                      // figure.
                      check_name(a[2]);
                      py::object fig = qm::on_error([&] { return draw(s); },
                                                    [] { drop_parse_memo(); });
                      drop_parse_memo();
                      py::str file_name = output_name(s, a[2]);
                      if (a.is_none(1)) return py::none();
                      // A figure written to a file is not kept open.
                      return qm::on_error(
                          [&] {
                              py::object out = save(s, a[1], file_name);
                              // pyplot keeps a reference to each open figure, so without this
                              // repeated saving would keep adding to memory.
                              qm::g("plt").attr("close")(fig);
                              // Cleared a second time because matplotlib also uses pyparsing, and
                              // rendering may have filled the memo again.
                              drop_parse_memo();
                              return out;
                          },
                          [&] {
                              // A failed save closes the figure as well; the caller never received
                              // it and could not do so.
                              qm::g("plt").attr("close")(fig);
                              drop_parse_memo();
                          });
                  })
        .ret("Optional[Union[str, os.PathLike]]");
}

// Like plot(), but a FileNotFoundError becomes a message on stderr and a None result. None is also
// the normal result without a path, so it does not by itself signal failure.
qm::Fn m_safe_plot() {
    return qm::Fn("safe_plot",
                  {P("self"), P("path").ann("Optional[Union[str, os.PathLike]]").none(),
                   P("name").typed("str").none()},
                  [](qm::Args& a) -> py::object {
                      py::object out;
                      qm::PyError e =
                          qm::python_error([&] { out = a.self().attr("plot")(a[1], a[2]); });
                      if (!e) return out;
                      // Any other error goes on to the caller. A missing target directory is
                      // reported by save() with this same type, so it too ends as a message.
                      if (!e.matches(PyExc_FileNotFoundError)) e.rethrow();
                      std::string msg = "Plotting failed: " + text(e.value()).cast<std::string>();
                      // The hint is added only when the message quotes the program name, in either
                      // quote style, so a missing directory does not normally trigger it.
                      if (msg.find("'dot'") != std::string::npos ||
                          msg.find("\"dot\"") != std::string::npos)
                          msg += " [HINT: Graphviz 'dot' executable not found in the OS path]";
                      py::print(msg, py::arg("file") = qm::g("sys").attr("stderr"));
                      return py::none();
                  })
        .ret("Optional[Union[str, os.PathLike]]");
}

}  // namespace tree
