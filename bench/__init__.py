"""Benchmark of the IBP solver against its peers, and the main-job demo."""
