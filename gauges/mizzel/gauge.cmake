add_gauge(mizzel)
